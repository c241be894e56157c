#include "shell/commands_window.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "shell/commands.h"
#include "shell/open_url.h"
#include "shell/packaged_runtime.h"
#include "shell/state.h"

namespace shell {
namespace {

platform::shell::Window* calling_window(App& app, const CommandCall& call) {
    return app.shell ? app.shell->find_window(call.window_label) : nullptr;
}

CommandResult window_state(App& app, const CommandCall& call, const commands::Arguments&) {
    const auto* window = calling_window(app, call);
    const bool maximized = window && window->is_maximized();
    return std::string(maximized ? R"({"maximized":true})" : R"({"maximized":false})");
}

CommandResult window_command(App& app, const CommandCall& call, const commands::Arguments& args) {
    const auto& command = args.get<std::string>("command");
    auto* window = calling_window(app, call);
    if (command == "minimize") {
        if (window) window->minimize();
    } else if (command == "toggle-maximize") {
        if (window) {
            if (window->is_maximized())
                window->unmaximize();
            else
                window->maximize();
        }
    } else if (command == "close") {
        // The window-event handler hides the main window; the program stays in the tray.
        if (window) window->request_close();
    } else {
        return base::fail(std::string(invalid_window_command_message));
    }
    return std::string("null");
}

CommandResult open_data_folder(App& app, const CommandCall&, const commands::Arguments&) {
    const auto shell = app.state.try_get<Shell>();
    if (auto opened = open_folder_in_file_manager(shell->root); !opened) return base::fail(std::move(opened.error()));
    return std::string("null");
}

CommandResult shortcut_capture(App& app, const CommandCall&, const commands::Arguments& args) {
    const bool active = args.get<bool>("active");
    const auto shell = app.state.try_get<Shell>();
    // Cleared, so that the first press after a capture counts as a new press even when its release
    // went unseen.
    shell->shortcut_capture.store(active);
    shell->recording_shortcut_held.store(false);
    if (app.hooks.set_keyboard_capture) app.hooks.set_keyboard_capture(active);
    return std::string("null");
}

}  // namespace

base::Expected<void, std::string> open_folder_in_file_manager(const std::filesystem::path& folder) {
    const auto program = find_on_path("xdg-open");
    if (!program) return base::fail(std::string(folder_not_opened_message));
    platform::process::Command command;
    command.program = *program;
    command.args = {folder.string()};
    command.env = session_environment();
    auto child = platform::process::spawn(command);
    if (!child) return base::fail(std::string(folder_not_opened_message));
    // Reaped once it ends; closing the handle earlier would kill it and what it started.
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    return {};
}

namespace commands {

void register_window_commands(CommandTable& table) {
    add_sync(table, "window_state", window_state);
    add_sync(table, "window_command", window_command);
    add_sync(table, "open_data_folder", open_data_folder);
    add_sync(table, "shortcut_capture", shortcut_capture);
}

}  // namespace commands
}  // namespace shell
