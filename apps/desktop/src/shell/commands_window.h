#pragma once
// The main page's window and folder commands: whether the window is maximised, minimising,
// maximising and closing it, opening the data root in the file manager, and
// switching the shortcut capture on and off.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app.h"

namespace shell {

inline constexpr std::string_view invalid_window_command_message = "Invalid window command.";
inline constexpr std::string_view folder_not_opened_message =
    "The folder could not be opened. The path above can be pasted into a file manager.";

// Starts `xdg-open` (found on PATH) with the folder as its only argument, never through a shell,
// and does not wait for it. Fails with folder_not_opened_message when it cannot be started.
base::Expected<void, std::string> open_folder_in_file_manager(const std::filesystem::path& folder);

namespace commands {

// window_state, window_command, open_data_folder, shortcut_capture.
void register_window_commands(CommandTable& table);

}  // namespace commands
}  // namespace shell
