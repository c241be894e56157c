#include "shell/shortcut/session_commands.h"

#include "shell/commands.h"
#include "shell/shortcut/session.h"
#include "shell/state.h"

#include <nlohmann/json.hpp>

namespace shell {
namespace {

using Json = nlohmann::json;

// A missing key counts as null.
Json session_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

bool session_revision_usable(const Json& value) { return value.is_number_unsigned(); }

bool session_stale(const Json& stored, const Json& incoming) {
    if (session_member(stored, "epoch") != session_member(incoming, "epoch")) return false;
    const auto next = session_member(incoming, "revision");
    if (!session_revision_usable(next)) return true;
    const auto held = session_member(stored, "revision");
    return session_revision_usable(held) && held.get<std::uint64_t>() >= next.get<std::uint64_t>();
}

bool session_new(const std::optional<Json>& stored, const Json& incoming) {
    if (!stored) return true;
    if (session_member(*stored, "session_id") != session_member(incoming, "session_id")) return true;
    if (session_member(*stored, "epoch") != session_member(incoming, "epoch")) return true;
    const auto state = session_member(incoming, "state");
    return session_member(*stored, "state") != state && state == "requesting";
}

bool session_changed(const std::optional<Json>& stored, const Json& incoming) {
    if (!stored) return true;
    return session_member(*stored, "state") != session_member(incoming, "state") ||
           session_member(*stored, "session_id") != session_member(incoming, "session_id");
}

bool session_capturing(const Json& message) { return session_member(message, "state") == "capturing"; }

bool apply_snapshot(App& app, Shell& shell, ShortcutServices& services, const Json& message, std::string encoded) {
    return shell.session_snapshot.with([&](std::optional<std::string>& held) {
        std::optional<Json> stored;
        if (held) {
            auto parsed = Json::parse(*held, nullptr, false);
            if (!parsed.is_discarded()) stored = std::move(parsed);
        }
        if (stored && session_stale(*stored, message)) return false;
        if (session_new(stored, message)) shell.panel_hidden_session.set(std::nullopt);
        const bool was = stored && session_capturing(*stored);
        const bool changed = session_changed(stored, message);
        const bool now_capturing = session_capturing(message);
        if (now_capturing != was && app.hooks.notify_worker_and_tray)
            app.hooks.notify_worker_and_tray(app, now_capturing, true);
        held = encoded;

        const auto session_id = session_member(message, "session_id");
        const auto state = session_member(message, "state");
        if (session_id.is_string()) {
            const auto id = session_id.get<std::string>();
            if (state != "requesting") {
                shell.pending_session_id.with([&](auto& pending) {
                    if (pending == id) pending.reset();
                });
            }
            if ((state == "canceled" || state == "capturing") && services.delivery_state)
                services.delivery_state(app, id, state.get<std::string>());
        }
        if (services.after_snapshot) services.after_snapshot(app, encoded);
        if (changed && session_id.is_string()) {
            const char* marker = state == "capturing" ? "panel_listening" : state == "requesting" ? "panel_opening" : nullptr;
            const auto attempt = base::uuid_from_text(session_id.get<std::string>());
            if (marker && attempt) (services.trace ? *services.trace : latency::trace_table()).mark(*attempt, marker);
        }
        return true;
    });
}

}  // namespace

CommandResult apply_session_event(App& app, const std::string& message_json) {
    const auto shell = app.state.try_get<Shell>();
    auto message = Json::parse(message_json, nullptr, false);
    if (!shell || message.is_discarded() || !message.is_object())
        return base::fail(std::string(invalid_session_event_message));
    auto encoded = message.dump();
    if (encoded.size() > session_message_limit) return base::fail(std::string(invalid_session_event_message));
    // The integer 1 only: 1.0 is a float to the parser, and so not the version.
    const auto version = session_member(message, "version");
    const auto epoch = session_member(message, "epoch");
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1 || !epoch.is_string() ||
        !base::uuid_from_text(epoch.get<std::string>()))
        return base::fail(std::string(invalid_session_event_message));

    if (session_member(message, "kind") == "snapshot") {
        const auto services = shortcut_services(app);
        // A stale snapshot is dropped whole: not stored, not relayed.
        if (!apply_snapshot(app, *shell, *services, message, encoded)) return std::string("null");
    }
    post_emit(app, "overlay", "tamble-session", std::move(encoded));
    return std::string("null");
}

namespace commands {
namespace {

CommandResult session_event(App& app, const CommandCall&, const Arguments& args) {
    return apply_session_event(app, args.get<nlohmann::json>("message").dump());
}

CommandResult session_refused(App& app, const CommandCall&, const Arguments& args) {
    const auto shell = app.state.try_get<Shell>();
    const auto& session_id = args.get<std::string>("sessionId");
    const auto code = args.find<std::string>("code");
    shell->pending_session_id.with([&](auto& pending) {
        if (pending == session_id) pending.reset();
    });
    shell->started_session.with([&](auto& started) {
        if (started && started->second == session_id) started.reset();
    });
    const auto services = shortcut_services(app);
    if (services->delivery_state) services->delivery_state(app, session_id, "refused");
    if (code != "canceled") {
        show_notice(app, {std::nullopt, "Busy", std::string(refused_notice_detail), shortcut_notice_hold_ms,
                          std::nullopt});
    }
    return std::string("null");
}

CommandResult session_waiting(App& app, const CommandCall&, const Arguments& args) {
    const auto shell = app.state.try_get<Shell>();
    const auto count = args.get<std::uint32_t>("count");
    shell->waiting_count.store(count);
    // The pill shows a counter while earlier dictations wait.
    if (app.shell && app.hooks.schedule_panel_refresh) {
        if (auto* overlay = app.shell->find_window("overlay")) app.hooks.schedule_panel_refresh(app, *overlay);
    }
    post_emit(app, "overlay", "tamble-waiting", nlohmann::json{{"count", count}}.dump());
    return std::string("null");
}

CommandResult history_resume(App& app, const CommandCall&, const Arguments&) {
    const auto shell = app.state.try_get<Shell>();
    auto gate = shell->maintenance.try_lock();
    if (!gate) return base::fail(std::string(history_still_running_message));
    shell->history_reloading.store(false);
    return std::string("null");
}

}  // namespace

void register_session_commands(CommandTable& table) {
    add_sync(table, "session_event", session_event);
    add_sync(table, "session_refused", session_refused);
    add_sync(table, "session_waiting", session_waiting);
    add_sync(table, "history_resume", history_resume);
}

}  // namespace commands
}  // namespace shell
