#include "shell/panel/actions.h"
#include "shell/tray/tray.h"

#include "base/uuid.h"
#include "latency/trace.h"
#include "shell/commands.h"
#include "shell/handlers.h"
#include "shell/initial_commands.h"
#include "shell/panel/panel.h"
#include "shell/panel/panel_state.h"
#include "shell/panel/payloads.h"
#include "shell/panel/placement.h"
#include "shell/panel/records.h"
#include "shell/panel/recovery.h"
#include "shell/panel/topmost.h"
#include "shell/shortcut/session.h"

#include <nlohmann/json.hpp>

namespace shell::panel {
namespace {

using commands::Arguments;

nlohmann::json snapshot_member(const nlohmann::json& snapshot, const char* key) {
    if (!snapshot.is_object()) return nlohmann::json();
    const auto found = snapshot.find(key);
    return found == snapshot.end() ? nlohmann::json() : *found;
}

// The dismissal names the snapshot the page showed: its epoch and revision, each absent exactly
// when the snapshot has none usable.
bool dismissal_matches(const nlohmann::json& snapshot, const std::optional<std::string>& epoch,
                       const std::optional<std::uint64_t>& revision) {
    const auto held_epoch = snapshot_member(snapshot, "epoch");
    if (held_epoch.is_string() ? epoch != held_epoch.get<std::string>() : epoch.has_value()) return false;
    const auto held_revision = snapshot_member(snapshot, "revision");
    if (held_revision.is_number_unsigned() ? revision != held_revision.get<std::uint64_t>() : revision.has_value())
        return false;
    return true;
}

void dismiss(App& app, const Arguments& args) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    const auto epoch = args.find<std::string>("epoch");
    const auto revision = args.find<std::uint64_t>("revision");
    // One lock at a time: the snapshot is read under its own, the hidden session set after.
    const auto held = shell->session_snapshot.get();
    if (!held) return;
    const auto snapshot = nlohmann::json::parse(*held, nullptr, false);
    if (!dismissal_matches(snapshot, epoch, revision)) return;
    shell->panel_hidden_session.set(snapshot_member(snapshot, "session_id").dump());
    if (auto* panel = app.shell ? app.shell->find_window("overlay") : nullptr) restore_topmost_now(app, *panel, false);
    tray::notify_status_changed(app);
}

void replay(App& app) {
    const auto shell = app.state.try_get<Shell>();
    auto* panel = app.shell ? app.shell->find_window("overlay") : nullptr;
    if (!shell || !panel) return;
    panel->emit("tamble-preferences", preferences_json(shell->preferences.get()));
    if (const auto theme = shell->theme.get()) panel->emit("tamble-theme", theme_json(*theme));
    if (const auto snapshot = shell->session_snapshot.get()) panel->emit("tamble-session", *snapshot);
    panel->emit("tamble-waiting", nlohmann::json{{"count", shell->waiting_count.load()}}.dump());
}

CommandResult receipt(App& app, const std::optional<PanelShown>& shown) {
    if (!shown) return base::fail(std::string(invalid_action_message));
    const auto session = base::uuid_from_text(shown->session_id);
    if (!session || (shown->state != "capturing" && shown->state != "requesting"))
        return base::fail(std::string(invalid_action_message));
    const bool listening = shown->state == "capturing";
    auto* trace = panel_state(app)->services.trace;
    auto& table = trace ? *trace : latency::trace_table();
    table.mark_at_unix_ms(*session, listening ? "panel_listening_received" : "panel_opening_received", shown->received_ms);
    table.mark_at_unix_ms(*session, listening ? "panel_listening_painted" : "panel_opening_painted", shown->painted_ms);
    if (shown->via == "event" || shown->via == "sync")
        table.record_text_detail(*session, listening ? "panel_listening_via" : "panel_opening_via", shown->via);
    return std::string("null");
}

CommandResult overlay_action(App& app, const CommandCall& call, const Arguments& args) {
    const auto& action = args.get<std::string>("action");
    if (action == "start" || action == "stop" || action == "cancel" || action == "retry") {
        handle_recording_shortcut(app, action, std::nullopt, std::nullopt);
    } else if (action == "open") {
        show_main_window(app);
    } else if (action == "drag") {
        if (auto* window = app.shell ? app.shell->find_window(call.window_label) : nullptr) window->begin_drag();
    } else if (action == "dismiss") {
        dismiss(app, args);
    } else if (action == "ready") {
        replay(app);
    } else if (action == "alive") {
        if (const auto nonce = args.find<std::uint64_t>("nonce")) {
            if (app.hooks.note_panel_alive) app.hooks.note_panel_alive(app, *nonce);
        }
    } else if (action == "shown") {
        return receipt(app, args.find<PanelShown>("shown"));
    } else {
        return base::fail(std::string(invalid_action_message));
    }
    return std::string("null");
}

}  // namespace

void register_panel_commands(CommandTable& table) { commands::add_sync(table, "overlay_action", overlay_action); }

void follow_snapshot(App& app, std::string_view snapshot_json) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    auto preferences = shell->preferences.get();
    const bool wanted = panel_wanted(*shell, snapshot_json);
    on_main(app, [&app, wanted, preferences = std::move(preferences)] {
        auto* panel = app.shell->find_window("overlay");
        if (!panel) return;
        if (wanted && (!panel->is_visible() || panel_needs_monitor_move(app, *panel)))
            place_panel_now(app, *panel, preferences);
        restore_topmost_now(app, *panel, wanted);
    });
}

}  // namespace shell::panel
