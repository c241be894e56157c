#pragma once
// What the X11 input facilities share: a thread that owns one X connection (every Xlib call on
// that connection happens there), and a scoped catch of that connection's protocol errors.
// Internal to the GTK platform target; include it only from sources kept out of unity batches.
#include "base/result.h"

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::x11 {

// Catches the errors of one display while it lives; errors of other displays go on to the handler
// that was in place. Only one trap exists at a time in the process (the error handler is global).
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits until the server has handled every request so far; the first error code caught since
    // the last call (0 for none).
    int sync();

private:
    std::unique_lock<std::mutex> lock_;
    Display* display_;
    XErrorHandler previous_;
};

// One X connection on a thread of its own. The thread reads the events and hands each to the
// event handler; work posted from other threads, and the periodic tick, run there between events.
class ConnectionThread {
public:
    using Setup = std::function<std::string(Display*)>;  // an error text, or empty when ready
    using EventHandler = std::function<void(Display*, XEvent&)>;
    using Work = std::function<void(Display*)>;

    // Opens DISPLAY on the new thread and runs `setup` there; `teardown` runs there before the
    // connection closes. `tick`, when given, runs there every `tick_period` (a zero period: on
    // every turn of the loop).
    static base::Expected<std::unique_ptr<ConnectionThread>, std::string> start(
        Setup setup, EventHandler on_event, Work teardown, Work tick = {},
        std::chrono::milliseconds tick_period = std::chrono::milliseconds(0));
    ~ConnectionThread();
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    // Runs `work` on the thread and returns once it ran; at once when called from the thread itself.
    void run(const Work& work);
    // Runs `work` on the thread later.
    void post(Work work);

private:
    ConnectionThread() = default;
    void loop();
    bool run_posted();

    EventHandler on_event_;
    Work teardown_;
    Work tick_;
    std::chrono::milliseconds tick_period_{0};
    Display* display_ = nullptr;
    int wake_fd_ = -1;
    std::thread thread_;
    std::thread::id thread_id_;
    std::mutex mutex_;
    std::deque<Work> posted_;
    bool stopping_ = false;
};

// Keys this process pressed through XTest, as one keyboard observer's ledger: the observer leaves
// each noted key's raw event out once. Noted before the key is sent; the oldest notes go once
// there are many nobody took.
class OwnKeyLedger {
public:
    void note(int keycode, bool down);
    bool take(int keycode, bool down);

private:
    struct Key {
        int keycode = 0;
        bool down = false;
    };
    std::mutex mutex_;
    std::deque<Key> keys_;
};

// A new observer's ledger; it receives the process-wide notes while the observer holds it.
std::shared_ptr<OwnKeyLedger> register_own_key_ledger();
// A key every observer of this process leaves out (the paste's keys, sent on another connection).
void note_own_key(int keycode, bool down);

}  // namespace platform::x11
