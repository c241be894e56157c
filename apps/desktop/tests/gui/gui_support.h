#pragma once
// Helpers of the tests that need a display: pumping the main loop until something happened, and
// what the X server knows about a process's windows.
#include "base/result.h"
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Pumps the main loop, asking again every 100 ms, until `done` holds; whether it did.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A command invoked by a page through the script interface: its value, or {"refused": text}.
nlohmann::json invoke_in(platform::shell::Window* window, const std::string& command, const nlohmann::json& args);

// A page's fetch on its own origin: {status, body} with the body parsed when it is JSON.
nlohmann::json fetch_in(platform::shell::Window* window, const std::string& method, const std::string& path,
                        const std::string& body = {});

// Runs a shell command (xdotool, say) on a thread of its own, bounded by `limit`, while this thread
// keeps the main loop turning; its exit status, or -1 when it did not end in time.
int run_pumping(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(20));

// Only the program's start-up sets TAMBLE_* variables, as when a user starts it.
void clear_tamble_variables();

std::string file_bytes(const std::filesystem::path& path);

// The samples of a 16 kHz mono 16-bit WAV file, found through its "data" chunk; none otherwise.
std::optional<std::vector<std::int16_t>> wav_samples(const std::string& wav);

// A program with pipes to its stdin and from its stdout, killed when destroyed.
class LineChild {
public:
    explicit LineChild(std::vector<std::string> words);
    ~LineChild();
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    pid_t pid() const { return pid_; }
    void kill();
    // Writes a line and waits (blocking) for the answer "ok".
    bool tell(std::string_view line);
    // Writes a line without waiting for an answer.
    bool say(std::string_view line);
    // The next line it printed within `limit` (blocking, 0 only looks); nothing when none came.
    std::optional<std::string> next_line(std::chrono::milliseconds limit);
    // Lines until one equals `wanted`, within 10 s; the lines seen before it, or nothing.
    std::optional<std::vector<std::string>> lines_until(std::string_view wanted);

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

// "Test Mic" as a microphone in a room: from construction to destruction the FIFO of the pipe
// source gets 20 ms of samples every 20 ms, silence unless something was said. The pipe source
// delivers nothing while nothing is written, so the feed keeps to the clock itself. A block is
// dropped while the FIFO already holds more than 100 ms nobody read, as a microphone nobody
// listens to loses its sound: a recording that starts later hears the room as it is then, not
// what the FIFO kept of the seconds before.
class LiveMicrophone {
public:
    // `noise_floor`: the largest sample (in steps of 16-bit PCM) of the faint noise a real
    // microphone hears in a quiet room, added to every sample; 0 feeds digital silence.
    explicit LiveMicrophone(std::filesystem::path fifo, int noise_floor = 0);
    ~LiveMicrophone();
    LiveMicrophone(const LiveMicrophone&) = delete;
    LiveMicrophone& operator=(const LiveMicrophone&) = delete;

    // Whether the FIFO opened and every write so far went through or found it full.
    bool working() const { return working_.load(); }
    // Queues speech after what is still queued.
    void say(const std::vector<std::int16_t>& samples);
    // Whether everything said has been fed.
    bool quiet() const;
    // Samples fed so far, silence included.
    std::uint64_t fed() const { return fed_.load(); }

private:
    void run();

    std::filesystem::path fifo_;
    int noise_floor_ = 0;
    mutable std::mutex mutex_;
    std::deque<std::int16_t> queued_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> working_{true};
    std::atomic<std::uint64_t> fed_{0};
    std::thread thread_;
};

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

