#include "shell/tray/commands.h"

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/commands.h"
#include "shell/commands_quit.h"
#include "shell/delivery/delivery.h"
#include "shell/delivery/paste.h"
#include "shell/handlers.h"
#include "shell/shortcut/session.h"
#include "shell/tray/tray.h"

#include <nlohmann/json.hpp>

namespace shell::tray {
namespace {

std::optional<providers::ProviderId> tray_cmd_provider_named(std::string_view name) {
    using providers::ProviderId;
    if (name == "openai") return ProviderId::openai;
    if (name == "gemini") return ProviderId::gemini;
    if (name == "grok") return ProviderId::grok;
    if (name == "local") return ProviderId::local;
    if (name == "openrouter") return ProviderId::openrouter;
    return std::nullopt;
}

std::optional<Toggle> tray_cmd_toggle_named(std::string_view name) {
    if (name == "overlay") return Toggle::overlay;
    if (name == "sounds") return Toggle::sounds;
    if (name == "duck") return Toggle::duck;
    if (name == "startup") return Toggle::startup;
    return std::nullopt;
}

TrayCommand tray_cmd_command_of(TrayCommand::Kind kind, std::string value = {}) {
    TrayCommand command;
    command.kind = kind;
    command.value = std::move(value);
    return command;
}

std::shared_ptr<Neighbours> tray_cmd_neighbours_of(App& app) {
    if (const auto tray = app.state.try_get<Tray>(); tray && tray->neighbours) return tray->neighbours;
    if (auto registered = app.state.try_get<Neighbours>()) return registered;
    return std::make_shared<Neighbours>(default_neighbours());
}

// A body that answers with a sentence; a failure is shown under `title`.
using tray_cmd_Attempt = std::function<rt::Task<base::Expected<void, std::string>>()>;
rt::Task<void> tray_cmd_attempt_then_report(App& app, std::string title, tray_cmd_Attempt attempt) {
    auto done = co_await attempt();
    if (!done) show_message_dialog(app, std::move(title), std::move(done.error()));
}

void tray_cmd_start_attempt(App& app, std::string title, tray_cmd_Attempt attempt) {
    rt::spawn(app.executor, tray_cmd_attempt_then_report(app, std::move(title), std::move(attempt)), "tray menu item");
}

rt::Task<void> tray_cmd_copy_text(App& app, std::string text) {
    const auto services = delivery::delivery_services(app);
    if (!services || !services->clipboard) {
        show_message_dialog(app, "Transcript", std::string(delivery::owner_unavailable_message));
        co_return;
    }
    // The copy takes the clipboard lock alone, which a delivery holds only around its own clipboard
    // steps: it runs on the blocking pool, never behind a delivery that waits on the delivery thread.
    auto copy = [clipboard = services->clipboard, text = std::move(text)] {
        return delivery::clipboard_worker(*clipboard, text);
    };
    auto copied = co_await rt::blocking(std::move(copy));
    if (copied) show_transient_tooltip(app, std::string(copied_tooltip));
    else show_message_dialog(app, "Transcript", std::move(copied.error()));
}

void tray_cmd_emit_to_main(App& app, std::string_view event, const std::string& payload, bool report_failure) {
    show_main_window(app);
    auto* main = app.shell ? app.shell->find_window("main") : nullptr;
    if (main) main->emit(event, payload);
    else if (report_failure) show_message_dialog(app, "Settings", std::string(section_unavailable_message));
}

CommandResult tray_cmd_menu_ready(App& app, const CommandCall&, const commands::Arguments&) {
    const auto tray = app.state.try_get<Tray>();
    if (!tray) return std::string("null");
    return tray->pending_menu.get().value_or("null");
}

CommandResult tray_cmd_menu_measured(App& app, const CommandCall&, const commands::Arguments& args) {
    const double width = args.get<double>("width");
    const double height = args.get<double>("height");
    if (!valid_menu_size(width, height)) return base::fail(std::string(invalid_menu_size_message));
    auto* window = app.shell ? app.shell->find_window("tray-menu") : nullptr;
    if (!window) return base::fail(std::string(menu_window_unavailable_message));
    const auto tray = app.state.try_get<Tray>();
    const auto anchor = tray ? tray->menu_anchor.get() : std::nullopt;
    if (!anchor) return base::fail(std::string(no_anchor_message));
    const auto placed = place_menu(*anchor, width, height);
    window->set_size(placed.width, placed.height);
    window->move(placed.x, placed.y);
    // A size report after the menu was dismissed moves the hidden window but does not show it.
    if (tray->menu_visible.load()) window->present_focused();
    return std::string("null");
}

CommandResult tray_cmd_menu_dismiss(App& app, const CommandCall&, const commands::Arguments&) {
    // The page can only close what it shows. Its loss of focus when the window was hidden reaches
    // us late, after the next menu may have been published but before that one shows: honoured,
    // it would keep the next menu from ever opening.
    auto* window = app.shell ? app.shell->find_window("tray-menu") : nullptr;
    if (window && !window->is_visible()) return std::string("null");
    hide_menu(app);
    return std::string("null");
}

CommandResult tray_cmd_menu_command(App& app, const CommandCall&, const commands::Arguments& args) {
    hide_menu(app);
    if (const auto command = parse_command(args.get<std::string>("id"))) run_command(app, *command);
    return std::string("null");
}

}  // namespace

std::optional<TrayCommand> parse_command(std::string_view id) {
    using Kind = TrayCommand::Kind;
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) {
        constexpr std::pair<std::string_view, Kind> words[] = {
            {"dictate", Kind::dictate},         {"cancel", Kind::cancel},
            {"copy-pasted", Kind::copy},        {"copy-raw", Kind::copy},
            {"show-last", Kind::show_last},     {"restore-panel", Kind::restore_panel},
            {"open", Kind::open},               {"data-folder", Kind::data_folder},
            {"quit", Kind::quit},
        };
        for (const auto& [word, kind] : words) {
            if (id != word) continue;
            auto command = tray_cmd_command_of(kind);
            command.copy_spoken = id == "copy-raw";
            return command;
        }
        return std::nullopt;
    }
    const auto prefix = id.substr(0, colon);
    const std::string value(id.substr(colon + 1));
    if (prefix == "mic") {
        auto command = tray_cmd_command_of(Kind::microphone);
        if (!value.empty()) command.device_id = value;
        return command;
    }
    if (prefix == "lang") return tray_cmd_command_of(Kind::language, value);
    if (prefix == "mode") {
        if (value.empty()) return std::nullopt;
        return tray_cmd_command_of(Kind::mode, value);
    }
    if (prefix == "model") {
        const auto split = value.find(':');
        if (split == std::string::npos) return std::nullopt;
        const auto provider = tray_cmd_provider_named(std::string_view(value).substr(0, split));
        if (!provider) return std::nullopt;
        auto command = tray_cmd_command_of(Kind::engine, value.substr(split + 1));
        command.provider = *provider;
        return command;
    }
    if (prefix == "toggle") {
        const auto toggle = tray_cmd_toggle_named(value);
        if (!toggle) return std::nullopt;
        auto command = tray_cmd_command_of(Kind::toggle);
        command.toggle = *toggle;
        return command;
    }
    if (prefix == "key-set") return tray_cmd_command_of(Kind::key_set, value);
    if (prefix == "key-clear") return tray_cmd_command_of(Kind::key_clear, value);
    if (prefix == "settings") return tray_cmd_command_of(Kind::settings_section, value);
    return std::nullopt;
}

void run_command(App& app, const TrayCommand& command) {
    using Kind = TrayCommand::Kind;
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    const auto neighbours = tray_cmd_neighbours_of(app);
    switch (command.kind) {
        case Kind::dictate: {
            const bool stop = shell->pending_session_id.get().has_value() ||
                              session_is_active(shell->session_snapshot.get());
            handle_recording_shortcut(app, stop ? "stop" : "start", std::nullopt, std::nullopt);
            break;
        }
        case Kind::cancel:
            handle_recording_shortcut(app, "cancel", std::nullopt, std::nullopt);
            break;
        case Kind::copy: {
            const auto tray = app.state.try_get<Tray>();
            const auto state = tray ? tray->last_menu_state.get() : std::nullopt;
            if (!state || !state->last_dictation) {
                show_message_dialog(app, "Transcript", std::string(stale_transcript_message));
                break;
            }
            const auto& last = *state->last_dictation;
            rt::spawn(app.executor, tray_cmd_copy_text(app, command.copy_spoken ? last.spoken_text : last.text), "tray copy");
            break;
        }
        case Kind::show_last: {
            const auto tray = app.state.try_get<Tray>();
            const auto state = tray ? tray->last_menu_state.get() : std::nullopt;
            show_main_window(app);
            if (state && state->last_dictation) {
                if (auto* main = app.shell ? app.shell->find_window("main") : nullptr)
                    main->emit("tamble-open-session", nlohmann::json(state->last_dictation->session_id).dump());
            }
            break;
        }
        case Kind::restore_panel:
            if (neighbours->restore_panel) neighbours->restore_panel(app);
            break;
        case Kind::open:
            show_main_window(app);
            break;
        case Kind::data_folder:
            tray_cmd_start_attempt(app, "Data folder", [neighbours, root = shell->root]() -> rt::Task<base::Expected<void, std::string>> {
                auto open = [neighbours, root] {
                    if (!neighbours->open_folder) return base::Expected<void, std::string>{};
                    return neighbours->open_folder(root);
                };
                co_return co_await rt::blocking(std::move(open));
            });
            break;
        case Kind::quit:
            begin_quit(app);
            break;
        case Kind::microphone:
            rt::spawn(app.executor, select_microphone_task(app, command.device_id), "tray microphone");
            break;
        case Kind::language:
            rt::spawn(app.executor, save_language_task(app, command.value), "tray language");
            break;
        case Kind::engine:
            rt::spawn(app.executor, save_model_task(app, providers::ModelSelection{command.provider, command.value}),
                      "tray speech model");
            break;
        case Kind::mode:
            rt::spawn(app.executor, select_mode(app, command.value), "tray mode");
            break;
        case Kind::key_set:
        case Kind::key_clear: {
            auto body = command.kind == Kind::key_set ? neighbours->set_key : neighbours->clear_key;
            if (!body) break;
            tray_cmd_start_attempt(app, "API key", [&app, body, provider = command.value] { return body(app, provider); });
            break;
        }
        case Kind::settings_section:
            tray_cmd_emit_to_main(app, "tamble-open-settings", nlohmann::json(command.value).dump(), true);
            break;
        case Kind::toggle: {
            if (!neighbours->toggle) break;
            tray_cmd_start_attempt(app, "Settings",
                          [&app, body = neighbours->toggle, toggle = command.toggle] { return body(app, toggle); });
            break;
        }
    }
}

void install_tray_commands(CommandTable& table) {
    commands::add_sync(table, "tray_menu_ready", tray_cmd_menu_ready);
    commands::add_sync(table, "tray_menu_measured", tray_cmd_menu_measured);
    commands::add_sync(table, "tray_menu_dismiss", tray_cmd_menu_dismiss);
    commands::add_sync(table, "tray_menu_command", tray_cmd_menu_command);
}

}  // namespace shell::tray
