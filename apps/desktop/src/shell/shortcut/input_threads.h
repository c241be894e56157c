#pragma once
// The threads behind the shortcuts: the keyboard observer (its own thread and X connection) feeds
// the modifier-only chords' trackers and repairs them when the keyboard is idle, and one shortcut
// event thread turns their words, and the global-shortcut facility's presses, into shortcut
// transitions; so neither X thread ever waits on the recorder, the session's locks or another
// thread. The setup hooks that start them live here too.
#include "base/result.h"
#include "platform/global_shortcuts.h"
#include "platform/keyboard.h"
#include "shell/app.h"
#include "shell/shortcut/chord.h"
#include "shell/shortcut/session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace shell::input {

inline constexpr std::string_view already_started_message = "Keyboard observer already started.";
inline constexpr std::string_view could_not_start_message = "X11 keyboard observer could not start.";

// Opens an observer that calls the handler for every key and the check every period, both on its
// own thread.
using KeyboardFactory = std::function<base::Expected<std::unique_ptr<platform::keyboard::KeyboardObserver>, std::string>(
    platform::keyboard::KeyHandler, platform::keyboard::IdleCheck, std::chrono::milliseconds)>;
using ShortcutsFactory = std::function<base::Expected<std::unique_ptr<platform::shortcuts::GlobalShortcuts>, std::string>(
    platform::shortcuts::HotkeyHandler)>;

// One thread that runs posted work in order.
class EventThread {
public:
    EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;
    ~EventThread();  // runs what was posted, then joins

    void post(std::function<void()> work);
    // Returns once everything posted before has run.
    void drain();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool running_job_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// An observer being opened on a thread of its own: its outcome, unless it was given up.
struct ObserverOpening {
    std::mutex mutex;
    std::condition_variable done;
    bool abandoned = false;  // a late observer is closed again by the opening thread
    std::optional<base::Expected<std::unique_ptr<platform::keyboard::KeyboardObserver>, std::string>> result;
};

// The keyboard observer, the chords it feeds and the event thread, for one program. Always held by
// a shared pointer: the observer's thread holds it weakly. Call `stop` before letting go of it.
struct ShortcutInput {
    std::atomic<App*> app{nullptr};  // set before the first source can report
    HookState hook;
    std::atomic<bool> capture{false};  // the page records a shortcut (set_shortcut_capture)
    std::atomic<bool> hook_created{false};
    std::mutex mutex;  // guards the members below
    std::shared_ptr<platform::keyboard::KeyboardObserver> observer;
    std::unique_ptr<platform::shortcuts::GlobalShortcuts> facility;
    std::shared_ptr<EventThread> events;
    std::shared_ptr<ObserverOpening> opening;  // once the observer's opening began
    KeyboardFactory open_keyboard;             // what install_shortcut_hooks was given
    // How often the observer repairs the chords when no key is down.
    std::chrono::milliseconds idle_period{5000};
    // How long spawn_input_threads waits for the observer's opening to finish.
    std::chrono::milliseconds start_wait{1000};

    ~ShortcutInput();
    // Ends the observer, the facility and the event thread, and gives up an opening still under
    // way (tests; the program keeps them).
    void stop();
};

// Creates the event thread on first use.
std::shared_ptr<EventThread> event_thread(ShortcutInput& input);

// Handles one event word on the event thread: the mask key first, then the recording change, then
// the cancel change.
void deliver_word(ShortcutInput& input, std::uint32_t word);

// Replaces both watched key lists (the trackers stay); nothing before the hook exists.
void set_watched_shortcuts(ShortcutInput& input, const ShortcutPreferences& preferences);

// Begins opening the observer with `open_keyboard` on a thread of its own, unless that began
// already; its keys feed the trackers from the start. The program begins early, so that a busy X
// server has the rest of the start-up to answer the few round trips the opening takes.
void begin_observing(const std::shared_ptr<ShortcutInput>& input, KeyboardFactory open_keyboard);

// Begins the observer's opening unless it began, and waits for it at most `input.start_wait`.
base::Expected<void, std::string> spawn_input_threads(App& app, const std::shared_ptr<ShortcutInput>& input,
                                                      KeyboardFactory open_keyboard);

// The facility, opened with its handler on first use.
base::Expected<platform::shortcuts::GlobalShortcuts*, std::string> shortcut_facility(
    App& app, const std::shared_ptr<ShortcutInput>& input, const ShortcutsFactory& open_shortcuts);

// Starts or ends a shortcut capture of the page: the observer reports every key for the mask, and
// the facility lets go of its grabs so that the keys reach the page; when the capture ends they are
// grabbed again, and a hotkey another program took meanwhile is reported in a dialog.
void set_shortcut_capture(ShortcutInput& input, bool active);

// Fills spawn_input_threads, register_mode_shortcuts, register_recording_shortcuts and
// set_keyboard_capture over the given platform factories; returns the shared input state.
std::shared_ptr<ShortcutInput> install_shortcut_hooks(SubsystemHooks& hooks, KeyboardFactory open_keyboard,
                                                      ShortcutsFactory open_shortcuts);

}  // namespace shell::input
