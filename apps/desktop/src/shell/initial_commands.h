#pragma once
// The commands whose bodies belong to the shell core and that each page calls now: the main page's
// data location and probe result (the overlay's command is the panel's, shell/panel; the tray
// menu's are the tray's, shell/tray).
// The command layer registers them beside its own (shell/commands.h).
#include "shell/app.h"

#include <string_view>

namespace shell {

inline constexpr std::string_view probe_disabled_message = "Probe disabled.";
inline constexpr std::string_view invalid_action_message = "Invalid action.";

void register_initial_commands(CommandTable& table);

// The text of a path for a page; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace shell
