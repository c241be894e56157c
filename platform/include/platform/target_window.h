#pragma once
// The window a dictation is pasted into: which window is in front and whose it is, whether the
// keyboard focus is inside it, the paste keystroke, and the application name shown with a
// delivery. Every answer about a foreign window is a value: a window that closes meanwhile gives
// an error or false, never a crash. The X11 layer keeps an X connection of its own (never GDK's).
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::target {

using WindowId = std::uint64_t;

// A window and the process instance that owned it: a reused window id or process id never
// matches, because the process's start time differs.
struct Target {
    WindowId window = 0;
    std::uint64_t process_start = 0;  // never 0 in a captured target
    std::uint32_t process_id = 0;     // never 0 in a captured target
    bool operator==(const Target&) const = default;
};

// The window's WM_CLASS: instance and class names, either possibly empty.
struct WindowClass {
    std::string instance;
    std::string name;
};

enum class PasteKeys { ctrl_v, ctrl_shift_v };
enum class PasteResult { sent, blocked };

class TargetWindows {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~TargetWindows() = default;

    // The window manager's active window (_NET_ACTIVE_WINDOW); none when there is none.
    virtual std::optional<WindowId> active_window() = 0;
    // Asks the window manager to activate the window (as a pager does, so it is not refused as a
    // stray application's request); false when the request could not be sent.
    virtual bool activate(WindowId window) = 0;
    // The process id of the client that created the window (X-Resource); an error when the window
    // is gone or the server cannot tell.
    virtual base::Expected<std::uint32_t, std::string> window_pid(WindowId window) = 0;
    // Whether the X input focus, where XTest keys go, is the window or inside it.
    virtual bool focus_within(WindowId window) = 0;
    virtual base::Expected<WindowClass, std::string> window_class(WindowId window) = 0;
    // The window's title (_NET_WM_NAME, else WM_NAME) as UTF-8; none when it has none or is gone.
    virtual std::optional<std::string> window_title(WindowId) { return std::nullopt; }
    // Whether any Shift, Ctrl, Alt or Super key is down now.
    virtual bool modifiers_down() = 0;
    // Ctrl+V or Ctrl+Shift+V to the X input focus. Blocked when the server has no XTest or the
    // keyboard has no key for the letter v.
    virtual PasteResult send_paste(PasteKeys keys) = 0;

    // The start of a running process (read_process_start on this machine); none when it is gone.
    virtual std::optional<std::uint64_t> process_start(std::uint32_t process_id) = 0;
    // The process's executable (/proc/PID/exe); empty when unknown.
    virtual std::filesystem::path process_executable(std::uint32_t process_id) = 0;

    // The clock the bounded waits run on; the fake's advances only when it sleeps.
    virtual Clock::time_point now() = 0;
    virtual void sleep_for(Clock::duration duration) = 0;
};

// The display of DISPLAY on connections of the layer's own.
base::Expected<std::unique_ptr<TargetWindows>, std::string> open_x11_target_windows();

// The start time of a running process (/proc/PID/stat, field 22, in clock ticks since boot);
// none when it is gone or a zombie.
std::optional<std::uint64_t> read_process_start(std::uint32_t process_id,
                                                const std::filesystem::path& proc_root = "/proc");

// The window in front as a target; none when there is no active window or its process is unknown.
std::optional<Target> foreground_target(TargetWindows& windows);

// The window still exists, still belongs to the process id, and that process has the same start.
bool is_alive(TargetWindows& windows, const Target& target);

// Brings the window to the front (named active, with the keyboard focus in it): asks once, tests
// up to 50 times 10 ms apart, and once it is in front answers whether it still is 50 ms later.
bool restore_foreground(TargetWindows& windows, WindowId window);

// Terminals paste with Ctrl+Shift+V. The focused element's accessible role decides when it is
// known (`terminal_role` true: a terminal); only without one does a table of WM_CLASS names.
PasteKeys paste_keys_for(const WindowClass& window_class, std::optional<bool> terminal_role);

// What the application name is made of.
struct ApplicationFacts {
    WindowClass window_class;
    std::filesystem::path executable;  // empty when unknown
};

// The folders of desktop entries: $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS.
std::vector<std::filesystem::path> desktop_entry_dirs();

// The application name: the Name of a desktop entry matched by WM_CLASS or by executable, else
// the WM_CLASS class name, else the executable's stem. Trimmed; empty or over 80 characters: none.
std::optional<std::string> identify(const ApplicationFacts& facts,
                                    const std::vector<std::filesystem::path>& desktop_dirs);

// The name of a target's application (its WM_CLASS and executable); file-system work, so it
// belongs on a blocking thread.
std::optional<std::string> identify(TargetWindows& windows, const Target& target,
                                    const std::vector<std::filesystem::path>& desktop_dirs);

}  // namespace platform::target
