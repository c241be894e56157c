#pragma once
// A GUI test fails when a page of the program reports a console error, an uncaught exception or a
// refusal while it runs (page_console.cpp watches every test of the binary it is linked into).
#include <string>

namespace shell::gui {

// The running test expects a page error holding `part`: such errors do not fail it, and the test
// fails when none comes.
void expect_page_errors(std::string part);

}  // namespace shell::gui
