#pragma once
// The main page's microphone commands: the listing, the choice and the built-in preference. Each
// sends one request to the recorder thread from the blocking pool, which does the device work.
#include "shell/app.h"

#include <string_view>

namespace shell {

inline constexpr std::string_view microphone_list_unavailable_message = "Microphone list unavailable.";
inline constexpr std::string_view microphone_selection_unavailable_message = "Microphone selection unavailable.";
inline constexpr std::string_view microphone_settings_unavailable_message = "Microphone settings unavailable.";

// Adds list_microphones, select_microphone and microphone_prefer_built_in.
void register_microphone_commands(CommandTable& table);

}  // namespace shell
