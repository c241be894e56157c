#pragma once
// The main page's reports on its session: `session_event` (snapshots and level readings, kept and
// relayed to the overlay), `session_refused`, `session_waiting` and `history_resume`.
#include "shell/app.h"

#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view invalid_session_event_message = "Invalid session event.";
inline constexpr std::string_view history_still_running_message = "History deletion is still running.";
inline constexpr std::string_view refused_notice_detail =
    "Velloran Sorvane could not start a new dictation yet. Press the shortcut again in a moment.";
inline constexpr std::size_t session_message_limit = 4096;

// One message of the page's session owner; the command body after its guard.
CommandResult apply_session_event(App& app, const std::string& message_json);

namespace commands {
void register_session_commands(CommandTable& table);
}

}  // namespace shell
