#include "shell/commands.h"

#include "shell/delivery/delivery.h"

#include <cstdlib>

#include "shell/capture/live_commands.h"
#include "shell/capture/microphone_commands.h"
#include "shell/capture/saved_commands.h"
#include "shell/commands_quit.h"
#include "shell/credentials/credentials.h"
#include "shell/models/import_model.h"
#include "shell/modes/modes.h"
#include "shell/notices/notices.h"
#include "shell/onboarding.h"
#include "shell/panel/actions.h"
#include "shell/preferences/commands.h"
#include "shell/commands_window.h"
#include "shell/dispatch.h"
#include "shell/initial_commands.h"
#include "shell/shortcut/session_commands.h"
#include "shell/probe.h"
#include "shell/state.h"
#include "shell/system.h"
#include "shell/storage_controls/storage_controls.h"
#include "shell/tray/tray.h"

namespace shell::commands {
namespace {

const CommandDef& definition_for(std::string_view name, Runs expected_kind) {
    const auto* def = find_command(name);
    // A body for a name outside the table, or of the other kind, is a program error.
    if (!def) std::abort();
    if ((expected_kind == Runs::task) != (def->runs == Runs::task)) std::abort();
    return *def;
}

}  // namespace

std::string not_available_message(std::string_view command) {
    std::string out = "`";
    out += command;
    out += "` is not available yet.";
    return out;
}

std::string missing_state_message(std::string_view command, std::string_view key) {
    std::string out = "state `";
    out += key;
    out += "` is not registered for command `";
    out += command;
    out += "`.";
    return out;
}

base::Expected<Arguments, std::string> prepare_call(App& app, const CommandDef& def, const CommandCall& call) {
    // The account and portable-transfer states are looked up by the bodies of their subsystems.
    if ((def.needs & needs_shell) && !app.state.try_get<Shell>())
        return base::fail(missing_state_message(def.name, "state"));
    if (def.payload_limit != 0 && call.arguments_json.size() > def.payload_limit && !def.args.empty()) {
        return base::fail(
            invalid_args_message(def.name, def.args.front().key,
                                 "the payload is larger than " + std::to_string(def.payload_limit) + " bytes"));
    }
    // A command without payload arguments accepts any payload, so it is not even parsed.
    Arguments arguments;
    if (!def.args.empty()) {
        auto extracted = extract_arguments(def.name, def.args, Payload::parse(call.arguments_json));
        if (!extracted) return base::fail(std::move(extracted.error()));
        arguments = std::move(*extracted);
    }
    if (auto allowed = authorize_command(call, def.label); !allowed) return base::fail(std::move(allowed.error()));
    return arguments;
}

void add_sync(CommandTable& table, std::string_view name, SyncBody body) {
    const CommandDef& def = definition_for(name, Runs::wrapper);
    table.add(std::string(def.name), std::string(def.label),
              [&def, body = std::move(body)](App& app, const CommandCall& call) -> CommandResult {
                  auto arguments = prepare_call(app, def, call);
                  if (!arguments) return base::fail(std::move(arguments.error()));
                  return body(app, call, *arguments);
              });
}

void add_task(CommandTable& table, std::string_view name, TaskBody body) {
    const CommandDef& def = definition_for(name, Runs::task);
    table.add_task(std::string(def.name), std::string(def.label),
                   [&def, body = std::move(body)](App& app, CommandCall call) -> rt::Task<CommandResult> {
                       // Extraction and the guard run on the runtime, inside the task.
                       auto arguments = prepare_call(app, def, call);
                       if (!arguments) co_return base::fail(std::move(arguments.error()));
                       CommandResult result = co_await body(app, std::move(call), std::move(*arguments));
                       co_return result;
                   });
}

void register_commands(App& app) {
    register_initial_commands(app.commands);
    panel::register_panel_commands(app.commands);
    register_window_commands(app.commands);
    register_quit_commands(app);
    register_probe_commands(app.commands);
    capture::register_live_capture_commands(app.commands);
    capture::register_saved_capture_commands(app.commands);
    register_microphone_commands(app.commands);
    models::register_model_commands(app.commands);
    register_session_commands(app.commands);
    delivery::register_delivery_commands(app.commands);
    tray::install_tray_commands(app.commands);
    credentials::register_credential_commands(app.commands);
    system::register_system_commands(app.commands);
    onboarding::register_onboarding_commands(app.commands);
    notices::register_notice_commands(app.commands);
    storage_controls::register_storage_commands(app.commands);
    preferences::register_preferences_commands(app.commands);
    modes::register_mode_commands(app.commands);
}

void register_unavailable_commands(CommandTable& table) {
    for (const auto& def : catalogue()) {
        if (table.find(def.name)) continue;
        const std::string_view name = def.name;
        if (def.runs == Runs::task) {
            add_task(table, name, [name](App&, CommandCall, Arguments) -> rt::Task<CommandResult> {
                co_return base::fail(not_available_message(name));
            });
        } else {
            add_sync(table, name, [name](App&, const CommandCall&, const Arguments&) -> CommandResult {
                return base::fail(not_available_message(name));
            });
        }
    }
}

}  // namespace shell::commands
