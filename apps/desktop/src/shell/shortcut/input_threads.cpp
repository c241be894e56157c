#include "shell/shortcut/input_threads.h"

#include "shell/modes/modes.h"

#include "shell/shortcut/mode_shortcuts.h"

#include <iostream>

namespace shell::input {

EventThread::EventThread() : thread_([this] { run(); }) {}

EventThread::~EventThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EventThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void EventThread::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !running_job_; });
}

void EventThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            idle_.notify_all();
            if (stopping_) return;
            wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            continue;
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        running_job_ = true;
        lock.unlock();
        work();
        lock.lock();
        running_job_ = false;
    }
}

namespace {

// From the observer's thread: the word goes to the event thread, which acts on it.
void post_word(ShortcutInput& input, std::uint32_t word) {
    std::shared_ptr<EventThread> thread;
    {
        std::lock_guard lock(input.mutex);
        thread = input.events;
    }
    ShortcutInput* owner = &input;
    if (thread) thread->post([owner, word] { deliver_word(*owner, word); });
}

}  // namespace

ShortcutInput::~ShortcutInput() { stop(); }

void ShortcutInput::stop() {
    std::shared_ptr<platform::keyboard::KeyboardObserver> watching;
    std::unique_ptr<platform::shortcuts::GlobalShortcuts> grabbing;
    std::shared_ptr<EventThread> thread;
    std::shared_ptr<ObserverOpening> opened;
    {
        std::lock_guard lock(mutex);
        watching = std::move(observer);
        grabbing = std::move(facility);
        thread = std::move(events);
        opened = opening;
    }
    // An observer that opened but was never taken is closed here; one still opening, by the
    // opening thread once it is done.
    std::optional<base::Expected<std::unique_ptr<platform::keyboard::KeyboardObserver>, std::string>> untaken;
    if (opened) {
        std::lock_guard lock(opened->mutex);
        opened->abandoned = true;
        untaken = std::move(opened->result);
        opened->result.reset();
    }
    // The sources go first, so that nothing is posted to a thread that is gone.
    untaken.reset();
    watching.reset();
    grabbing.reset();
    thread.reset();
}

std::shared_ptr<EventThread> event_thread(ShortcutInput& input) {
    std::lock_guard lock(input.mutex);
    if (!input.events) input.events = std::make_shared<EventThread>();
    return input.events;
}

void deliver_word(ShortcutInput& input, std::uint32_t word) {
    const auto decoded = decode_word(word);
    if (decoded.mask) {
        std::shared_ptr<platform::keyboard::KeyboardObserver> observer;
        {
            std::lock_guard lock(input.mutex);
            observer = input.observer;
        }
        if (observer) observer->inject_mask_key();
    }
    App* app = input.app.load();
    if (!app) return;
    if (decoded.recording != chord_no_change) on_shortcut_transition(*app, false, decoded.recording == chord_went_down);
    if (decoded.cancel != chord_no_change) on_shortcut_transition(*app, true, decoded.cancel == chord_went_down);
}

void set_watched_shortcuts(ShortcutInput& input, const ShortcutPreferences& preferences) {
    if (!input.hook_created.load()) return;
    auto [recording, cancel] = watched_key_lists(preferences.recording, preferences.cancel);
    std::lock_guard lock(input.hook.mutex);
    input.hook.recording_keys = std::move(recording);
    input.hook.cancel_keys = std::move(cancel);
}

void begin_observing(const std::shared_ptr<ShortcutInput>& input, KeyboardFactory open_keyboard) {
    std::shared_ptr<ObserverOpening> opening;
    {
        std::lock_guard lock(input->mutex);
        if (input->opening) return;
        opening = input->opening = std::make_shared<ObserverOpening>();
    }
    // The observer's thread calls both for every key and every idle period: they only update the
    // trackers under their short lock and post, so they never wait on another thread. The idle
    // check runs on that same thread, so it never overlaps a key event.
    std::weak_ptr<ShortcutInput> weak = input;
    platform::keyboard::KeyHandler on_key = [weak](const platform::keyboard::KeyEvent& event) {
        const auto owner = weak.lock();
        if (!owner) return;
        if (auto word = observe_key(owner->hook, event, owner->capture.load())) post_word(*owner, *word);
    };
    platform::keyboard::IdleCheck on_idle = [weak](const std::vector<std::uint32_t>& keys_down) {
        const auto owner = weak.lock();
        if (!owner) return;
        // A release the observer missed leaves a chord active; an idle keyboard repairs it.
        if (auto word = reset_idle_trackers(owner->hook, keys_down)) post_word(*owner, *word);
    };
    const auto period = input->idle_period;
    std::thread([opening, open_keyboard = std::move(open_keyboard), on_key = std::move(on_key),
                 on_idle = std::move(on_idle), period]() mutable {
        auto opened = open_keyboard
                          ? open_keyboard(std::move(on_key), std::move(on_idle), period)
                          : base::Expected<std::unique_ptr<platform::keyboard::KeyboardObserver>, std::string>(
                                base::fail(std::string("No keyboard observer is available.")));
        {
            std::lock_guard lock(opening->mutex);
            if (!opening->abandoned) {
                opening->result = std::move(opened);
                opening->done.notify_all();
                return;
            }
        }
        // Given up meanwhile: closed here, outside the lock.
    }).detach();
}

base::Expected<void, std::string> spawn_input_threads(App& app, const std::shared_ptr<ShortcutInput>& input,
                                                      KeyboardFactory open_keyboard) {
    if (input->hook_created.exchange(true)) return base::fail(std::string(already_started_message));
    input->app.store(&app);
    set_watched_shortcuts(*input, shortcut_services(app)->preferences());
    (void)event_thread(*input);
    begin_observing(input, std::move(open_keyboard));
    std::shared_ptr<ObserverOpening> opening;
    {
        std::lock_guard lock(input->mutex);
        opening = input->opening;
    }

    std::optional<base::Expected<std::unique_ptr<platform::keyboard::KeyboardObserver>, std::string>> opened;
    {
        std::unique_lock lock(opening->mutex);
        if (!opening->done.wait_for(lock, input->start_wait, [&] { return opening->result.has_value(); })) {
            opening->abandoned = true;
            std::cerr << "velloran-sorvane: the keyboard observer did not open within "
                      << input->start_wait.count() << " ms\n";
            return base::fail(std::string(could_not_start_message));
        }
        opened = std::move(opening->result);
        opening->result.reset();
    }
    if (!*opened || !**opened) {
        // The sentence is fixed; the reason goes to the log, where a failed start can be told apart.
        if (!*opened) std::cerr << "velloran-sorvane: the keyboard observer did not open: " << opened->error() << '\n';
        return base::fail(std::string(could_not_start_message));
    }
    std::shared_ptr<platform::keyboard::KeyboardObserver> observer = std::move(**opened);
    {
        std::lock_guard lock(input->mutex);
        input->observer = observer;
    }
    std::weak_ptr<platform::keyboard::KeyboardObserver> weak_observer = observer;
    shortcut_services(app)->keys_down = [weak_observer] {
        auto live = weak_observer.lock();
        return live ? live->keys_down() : std::vector<std::uint32_t>{};
    };
    return {};
}

base::Expected<platform::shortcuts::GlobalShortcuts*, std::string> shortcut_facility(
    App& app, const std::shared_ptr<ShortcutInput>& input, const ShortcutsFactory& open_shortcuts) {
    {
        std::lock_guard lock(input->mutex);
        if (input->facility) return input->facility.get();
    }
    if (!input->app.load()) input->app.store(&app);
    (void)event_thread(*input);
    // Presses reach the event thread, so the facility's thread never waits on the recorder.
    ShortcutInput* owner = input.get();
    platform::shortcuts::HotkeyHandler handler = [owner](const platform::shortcuts::Hotkey& hotkey, bool pressed) {
        std::shared_ptr<EventThread> thread;
        {
            std::lock_guard lock(owner->mutex);
            thread = owner->events;
        }
        if (thread) thread->post([owner, hotkey, pressed] {
            if (App* target = owner->app.load()) mode_shortcuts::on_global_shortcut(*target, hotkey, pressed);
        });
    };
    if (!open_shortcuts) return base::fail(std::string("Global shortcuts are unavailable."));
    auto opened = open_shortcuts(std::move(handler));
    if (!opened) return base::fail(std::move(opened.error()));
    platform::shortcuts::GlobalShortcuts* facility = opened->get();
    {
        std::lock_guard lock(input->mutex);
        input->facility = std::move(*opened);
    }
    // Opened while the page records a shortcut: its keys stay with the page until that ends.
    if (input->capture.load()) facility->pause();
    return facility;
}

void set_shortcut_capture(ShortcutInput& input, bool active) {
    input.capture.store(active);
    // The facility is called without the lock: its thread takes the lock to post a press.
    platform::shortcuts::GlobalShortcuts* facility = nullptr;
    {
        std::lock_guard lock(input.mutex);
        facility = input.facility.get();
    }
    if (!facility) return;
    if (active) {
        facility->pause();
        return;
    }
    if (!facility->is_paused()) return;
    const auto lost = facility->resume();
    App* app = input.app.load();
    if (!lost.empty() && app && app->show_dialog)
        app->show_dialog(mode_shortcuts::recording_taken_caption, mode_shortcuts::recording_taken_message);
}

std::shared_ptr<ShortcutInput> install_shortcut_hooks(SubsystemHooks& hooks, KeyboardFactory open_keyboard,
                                                      ShortcutsFactory open_shortcuts) {
    auto input = std::make_shared<ShortcutInput>();
    input->open_keyboard = open_keyboard;
    hooks.spawn_input_threads = [input, open_keyboard](App& app) { return spawn_input_threads(app, input, open_keyboard); };
    hooks.set_keyboard_capture = [input](bool active) { set_shortcut_capture(*input, active); };
    hooks.register_mode_shortcuts = [input, open_shortcuts](App& app) -> std::optional<std::string> {
        if (auto load = shortcut_services(app)->load_modes) {
            modes::start_mode_shortcuts(app, std::move(load), [input, open_shortcuts](App& a) {
                return shortcut_facility(a, input, open_shortcuts);
            });
            return std::nullopt;
        }
        const auto modes = shortcut_services(app)->mode_settings();
        auto facility = shortcut_facility(app, input, open_shortcuts);
        if (!facility) return modes.empty() ? std::nullopt : std::optional(std::move(facility.error()));
        if (auto registered = mode_shortcuts::register_saved(app, **facility, modes); !registered)
            return std::move(registered.error());
        return std::nullopt;
    };
    hooks.register_recording_shortcuts = [input, open_shortcuts](App& app) -> base::Expected<void, std::string> {
        auto facility = shortcut_facility(app, input, open_shortcuts);
        if (!facility) {
            // Without the facility the program still records from its windows and the tray.
            if (app.show_dialog) app.show_dialog(mode_shortcuts::recording_taken_caption, facility.error());
            return {};
        }
        return mode_shortcuts::register_recording_shortcuts(app, **facility);
    };
    return input;
}

}  // namespace shell::input
