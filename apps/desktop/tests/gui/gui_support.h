#pragma once
// Helpers of the tests that need a display: pumping the main loop until something happened, and
// what the X server knows about a process's windows.
#include "base/result.h"
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace shell::gui {

// Whether a display is set and opens.
bool have_display();
// Whether the test script promised a display (scripts/test-display sets SORVANE_TEST_DISPLAY=1):
// then a test that finds none has found a fault of the set-up, and fails instead of skipping.
bool display_promised();
// Why a test that needs the display cannot run, or nothing when it can.
std::optional<std::string> missing_display();

// Runs the default main loop until `done` holds or `limit` passes; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The result of an async function body run in the window's page, as parsed JSON, pumping the main
// loop meanwhile; a failed or unanswered script is a string beginning with "error: ".
inline nlohmann::json evaluate_in(platform::shell::Window* window, std::string body) {
    std::optional<base::Expected<std::string, std::string>> result;
    if (!window) return "error: no window";
    window->evaluate(std::move(body), [&](base::Expected<std::string, std::string> r) { result = std::move(r); });
    if (!pump_until([&] { return result.has_value(); })) return "error: timed out";
    if (!*result) return "error: " + result->error();
    return nlohmann::json::parse(**result, nullptr, false);
}

struct XWindow {
    unsigned long id = 0;
    std::string role;  // WM_WINDOW_ROLE
    std::string title;
    bool viewable = false;
};

// The top-level windows of `pid` on the display, found through _NET_WM_PID.
std::vector<XWindow> windows_of(pid_t pid);

// Asks a window to close, as the window manager's close button does.
void request_close(unsigned long window);

// A passive grab of a key with Control and Shift on the root window, held on a connection of its
// own the way another program holds a shortcut, until destroyed.
class ForeignKeyGrab {
public:
    explicit ForeignKeyGrab(const char* keysym_name);
    ForeignKeyGrab(const ForeignKeyGrab&) = delete;
    ForeignKeyGrab& operator=(const ForeignKeyGrab&) = delete;
    ~ForeignKeyGrab();
    // Whether the server accepted the grab.
    bool held() const { return held_; }

private:
    void* display_ = nullptr;
    unsigned int keycode_ = 0;
    bool held_ = false;
};

// Whether an X keycode has no keysym in any group or level: a press of it types nothing.
bool keycode_types_nothing(unsigned int keycode);

}  // namespace shell::gui

// In a test's SetUp: skips the test without a display, and fails it when the test script promised one.
#define SORVANE_NEED_DISPLAY()                                                                        \
    do {                                                                                              \
        if (auto missing = ::shell::gui::missing_display()) {                                         \
            if (::shell::gui::display_promised()) FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised one"; \
            GTEST_SKIP() << *missing;                                                                 \
        }                                                                                             \
    } while (false)

