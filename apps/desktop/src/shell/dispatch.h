#pragma once
// The command dispatcher: every named command of every page is checked against the calling window
// and page before the command table sees it.
#include "platform/shell.h"
#include "shell/app.h"

#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view untrusted_document_message = "Untrusted document.";
inline constexpr std::string_view unknown_command_message = "Unknown command.";
inline constexpr std::string_view command_not_allowed_message = "Command not allowed.";

// Admission, before any argument is read: the page must be its window's trusted page, and the
// command one of the command table's names for that window (tray-menu: the four menu commands;
// overlay: overlay_action; main: the other 86). Read afresh for every call.
bool authorize_setup_page(std::string_view window_label, std::string_view page_url, std::string_view command);

// The guard each command body runs first: the caller is the window `expected_label` showing its
// trusted page. Fails with "Untrusted document.".
base::Expected<void, std::string> authorize_command(const CommandCall& call, std::string_view expected_label);

// The shell's invoke handler; runs on the main thread. Built-in commands ("plugin:<area>|<name>")
// go through the capability instead of the table.
void dispatch_command(App& app, platform::shell::Invocation invocation, platform::shell::InvokeReply reply);

}  // namespace shell
