#pragma once
// Messages for the user outside any page: start-up failures and the setup step's dialogs.
#include <string_view>

namespace platform::message_box {

// Shows an error dialog with one OK button and waits until it is closed, by the user or by an end
// signal (SIGTERM, SIGINT or SIGHUP) that arrives meanwhile. The text also goes to the
// standard error stream, which is where it stays when no display can be opened, or when
// SORVANE_ERRORS_TO_STDERR is "1": a program under test then ends at once on a start-up failure
// instead of waiting on a dialog that nobody answers.
void show_error(std::string_view caption, std::string_view text);

// The same dialog without waiting for it (the main loop must run for it to be answered); with
// SORVANE_ERRORS_TO_STDERR "1" only the text is written. Call on the main thread after the shell
// was built.
void show_error_later(std::string_view caption, std::string_view text);

}  // namespace platform::message_box
