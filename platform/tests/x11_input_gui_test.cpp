// Global shortcuts and the keyboard observer on a real X server with a window manager: keys are
// pressed with xdotool (XTest, as another program would), other clients are small connections of
// the test's own. Every wait is bounded, and so is every xdotool run.
#include "platform/global_shortcuts.h"
#include "platform/keyboard.h"

// GoogleTest first: Xlib's macros (None, Status) break its headers.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::keyboard::KeyEvent;
using platform::shortcuts::Hotkey;

constexpr auto event_wait = 10s;

std::optional<std::string> missing_display() {
    const char* value = std::getenv("DISPLAY");
    if (!value || !*value) return "no display: DISPLAY is not set (scripts/test-display provides one)";
    if (Display* probe = XOpenDisplay(nullptr)) {
        XCloseDisplay(probe);
        return std::nullopt;
    }
    return "no display: DISPLAY=" + std::string(value) + " does not open";
}

bool display_promised() {
    const char* value = std::getenv("SORVANE_TEST_DISPLAY");
    return value && std::string_view(value) == "1";
}

#define SKIP_WITHOUT_DISPLAY()                                                                               \
    do {                                                                                                     \
        if (auto missing = missing_display()) {                                                              \
            if (display_promised()) FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised one";      \
            GTEST_SKIP() << *missing;                                                                        \
        }                                                                                                    \
    } while (0)

// xdotool with its arguments, killed after 10 s; its exit status.
int xdotool(std::vector<std::string> args) {
    std::vector<std::string> words = {"timeout", "-s", "KILL", "10", "xdotool"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a handler saw, in order, from whichever thread it ran on.
template <class T>
class Seen {
public:
    void add(const T& value) {
        std::lock_guard lock(mutex_);
        values_.push_back(value);
        changed_.notify_all();
    }
    // Waits (bounded) until `done` holds for the values; whether it did.
    bool wait_for(const std::function<bool(const std::vector<T>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, event_wait, [&] { return done(values_); });
    }
    bool wait_for_value(const T& value) {
        return wait_for([&](const std::vector<T>& values) {
            return std::find(values.begin(), values.end(), value) != values.end();
        });
    }
    std::vector<T> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        values_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

struct Transition {
    std::uint32_t id = 0;
    bool pressed = false;
    bool operator==(const Transition&) const = default;
};

std::string describe(const std::vector<Transition>& values) {
    std::string out;
    for (const auto& v : values) out += std::to_string(v.id) + (v.pressed ? " down, " : " up, ");
    return out;
}

std::string describe(const std::vector<KeyEvent>& values) {
    std::string out;
    for (const auto& v : values) out += std::to_string(v.code) + (v.down ? " down, " : " up, ");
    return out;
}

// The test's own connection: another client on the same display.
struct OtherClient {
    Display* display = XOpenDisplay(nullptr);
    ~OtherClient() {
        if (display) XCloseDisplay(display);
    }
    KeyCode keycode(KeySym keysym) const { return XKeysymToKeycode(display, keysym); }
    // Grabs one exact combination on the root; whether the server allowed it.
    bool grab(KeySym keysym, unsigned int modifiers) {
        errors_seen = 0;
        XGrabKey(display, keycode(keysym), modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        return errors_seen == 0;
    }
    void ungrab(KeySym keysym, unsigned int modifiers) {
        XUngrabKey(display, keycode(keysym), modifiers, DefaultRootWindow(display));
        XSync(display, False);
    }
    unsigned int locked_modifiers() {
        XkbStateRec state{};
        XkbGetState(display, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }
    static inline std::atomic<int> errors_seen{0};
};

// The errors of the test's own connections; the facilities catch theirs before this sees them.
int other_client_errors(Display*, XErrorEvent* event) {
    OtherClient::errors_seen = event->error_code;
    return 0;
}

const Hotkey ctrl_shift_f9{platform::shortcuts::modifier_control | platform::shortcuts::modifier_shift, XK_F9, 1};
const Hotkey ctrl_shift_f10{platform::shortcuts::modifier_control | platform::shortcuts::modifier_shift, XK_F10, 2};

class X11ShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY();
        XSetErrorHandler(other_client_errors);
        auto opened = platform::shortcuts::open_x11_shortcuts(
            [this](const Hotkey& hotkey, bool pressed) { seen.add({hotkey.id, pressed}); });
        ASSERT_TRUE(opened) << opened.error();
        shortcuts = std::move(*opened);
    }
    // Presses and releases the marker hotkey and waits for its release: every event the server
    // sent before it has then arrived.
    void fence() {
        ASSERT_EQ(xdotool({"key", "ctrl+shift+F10"}), 0);
        ASSERT_TRUE(seen.wait_for_value({ctrl_shift_f10.id, false})) << describe(seen.values());
    }

    Seen<Transition> seen;
    std::unique_ptr<platform::shortcuts::GlobalShortcuts> shortcuts;
};

struct LockCase {
    const char* lock_key;  // toggled on for the press, and off again after; null for none
    unsigned int lock_bit;
};

TEST_F(X11ShortcutsTest, held_hotkey_reports_one_press_and_one_release_whatever_lock_is_on) {
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f9));
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f10));
    OtherClient other;
    ASSERT_NE(other.display, nullptr);
    const LockCase cases[] = {{nullptr, 0}, {"Caps_Lock", LockMask}, {"Num_Lock", Mod2Mask}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lock_key ? c.lock_key : "no lock");
        seen.clear();
        // A failing case must not leave the lock on for the tests that type after this one.
        struct LockOff {
            OtherClient& other;
            const LockCase& c;
            ~LockOff() {
                if (c.lock_key && (other.locked_modifiers() & c.lock_bit)) xdotool({"key", c.lock_key});
            }
        } lock_off{other, c};
        if (c.lock_key) {
            ASSERT_EQ(xdotool({"key", c.lock_key}), 0);
            ASSERT_TRUE(other.locked_modifiers() & c.lock_bit) << "the lock did not come on";
        }
        ASSERT_EQ(xdotool({"keydown", "ctrl+shift+F9"}), 0);
        // Long enough for the server's auto-repeat to start (its delay is 660 ms).
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(xdotool({"keyup", "ctrl+shift+F9"}), 0);
        if (c.lock_key) {
            ASSERT_EQ(xdotool({"key", c.lock_key}), 0);
        }
        fence();
        const std::vector<Transition> expected = {{1, true}, {1, false}, {2, true}, {2, false}};
        EXPECT_EQ(seen.values(), expected) << describe(seen.values());
        EXPECT_EQ(other.locked_modifiers() & c.lock_bit, 0u) << "the lock did not go off again";
    }
}

TEST_F(X11ShortcutsTest, refused_when_another_client_holds_one_lock_combination_and_keeps_no_grab) {
    OtherClient holder, probe;
    ASSERT_NE(holder.display, nullptr);
    ASSERT_NE(probe.display, nullptr);
    const unsigned int ctrl_shift = ControlMask | ShiftMask;
    ASSERT_TRUE(holder.grab(XK_F9, ctrl_shift | LockMask));

    auto refused = shortcuts->register_hotkey(ctrl_shift_f9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), platform::shortcuts::refused_message);
    EXPECT_FALSE(shortcuts->is_registered(ctrl_shift_f9));
    // The combinations that were free are free again: a third client may take them.
    EXPECT_TRUE(probe.grab(XK_F9, ctrl_shift)) << "a grab of the refused hotkey was left behind";
    EXPECT_TRUE(probe.grab(XK_F9, ctrl_shift | Mod2Mask)) << "a grab of the refused hotkey was left behind";
    probe.ungrab(XK_F9, ctrl_shift);
    probe.ungrab(XK_F9, ctrl_shift | Mod2Mask);

    // Once the other client lets go, the same hotkey registers and works.
    holder.ungrab(XK_F9, ctrl_shift | LockMask);
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f9));
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f10));
    EXPECT_TRUE(shortcuts->is_registered(ctrl_shift_f9));
    ASSERT_EQ(xdotool({"key", "ctrl+shift+F9"}), 0);
    fence();
    const std::vector<Transition> expected = {{1, true}, {1, false}, {2, true}, {2, false}};
    EXPECT_EQ(seen.values(), expected) << describe(seen.values());
}

TEST_F(X11ShortcutsTest, unregistered_hotkey_is_released_and_reports_nothing) {
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f9));
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f9)) << "registering twice is not a refusal";
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f10));
    // Registration from several threads at once: each call is carried to the facility's thread.
    std::vector<std::thread> threads;
    std::atomic<int> refusals{0};
    for (std::uint32_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            const Hotkey hotkey{platform::shortcuts::modifier_alt | platform::shortcuts::modifier_super, XK_a + i, 10 + i};
            for (int round = 0; round < 20; ++round) {
                if (!shortcuts->register_hotkey(hotkey)) ++refusals;
                shortcuts->unregister_hotkey(hotkey);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refusals, 0);

    shortcuts->unregister_hotkey(ctrl_shift_f9);
    EXPECT_FALSE(shortcuts->is_registered(ctrl_shift_f9));
    OtherClient probe;
    ASSERT_NE(probe.display, nullptr);
    EXPECT_TRUE(probe.grab(XK_F9, ControlMask | ShiftMask | LockMask | Mod2Mask)) << "the grab outlived unregister";
    probe.ungrab(XK_F9, ControlMask | ShiftMask | LockMask | Mod2Mask);
    ASSERT_EQ(xdotool({"key", "ctrl+shift+F9"}), 0);
    fence();
    const std::vector<Transition> expected = {{2, true}, {2, false}};
    EXPECT_EQ(seen.values(), expected) << describe(seen.values());
}

TEST_F(X11ShortcutsTest, a_pause_lets_go_of_the_keys_and_resume_takes_them_back) {
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f9));
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f10));
    OtherClient probe;
    ASSERT_NE(probe.display, nullptr);
    const unsigned int ctrl_shift = ControlMask | ShiftMask;
    EXPECT_FALSE(probe.grab(XK_F9, ctrl_shift)) << "the registered hotkey is not held";

    shortcuts->pause();
    shortcuts->pause();
    EXPECT_TRUE(shortcuts->is_paused());
    EXPECT_TRUE(shortcuts->is_registered(ctrl_shift_f9));
    for (unsigned int locks : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask)}) {
        EXPECT_TRUE(probe.grab(XK_F9, ctrl_shift | locks)) << "a grab outlived the pause, locks " << locks;
        probe.ungrab(XK_F9, ctrl_shift | locks);
    }
    ASSERT_EQ(xdotool({"key", "ctrl+shift+F9"}), 0);  // reaches the focused window, not the facility

    EXPECT_TRUE(shortcuts->resume().empty());
    EXPECT_FALSE(shortcuts->is_paused());
    EXPECT_FALSE(probe.grab(XK_F9, ctrl_shift)) << "the grab did not come back";
    fence();
    EXPECT_EQ(seen.values(), (std::vector<Transition>{{2, true}, {2, false}})) << describe(seen.values());
    seen.clear();
    ASSERT_EQ(xdotool({"key", "ctrl+shift+F9"}), 0);
    fence();
    EXPECT_EQ(seen.values(), (std::vector<Transition>{{1, true}, {1, false}, {2, true}, {2, false}}))
        << describe(seen.values());
}

TEST_F(X11ShortcutsTest, keys_another_client_took_during_a_pause_are_reported_and_tried_again) {
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f10));
    OtherClient holder, probe;
    ASSERT_NE(holder.display, nullptr);
    ASSERT_NE(probe.display, nullptr);
    const unsigned int ctrl_shift = ControlMask | ShiftMask;
    shortcuts->pause();
    // Registered while paused: refused when taken, else only proved free.
    ASSERT_TRUE(holder.grab(XK_F11, ctrl_shift));
    const Hotkey ctrl_shift_f11{ctrl_shift_f9.modifiers, XK_F11, 5};
    EXPECT_FALSE(shortcuts->register_hotkey(ctrl_shift_f11));
    holder.ungrab(XK_F11, ctrl_shift);
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f9));
    EXPECT_TRUE(probe.grab(XK_F9, ctrl_shift | LockMask)) << "a paused registration holds the keys";
    probe.ungrab(XK_F9, ctrl_shift | LockMask);

    ASSERT_TRUE(holder.grab(XK_F9, ctrl_shift | Mod2Mask));
    EXPECT_EQ(shortcuts->resume(), std::vector<Hotkey>{ctrl_shift_f9});
    EXPECT_TRUE(shortcuts->is_registered(ctrl_shift_f9)) << "still registered, without its grab";
    EXPECT_TRUE(probe.grab(XK_F9, ctrl_shift)) << "a lost hotkey keeps none of its grabs";
    probe.ungrab(XK_F9, ctrl_shift);

    holder.ungrab(XK_F9, ctrl_shift | Mod2Mask);
    shortcuts->pause();
    EXPECT_TRUE(shortcuts->resume().empty()) << "the next resume takes it back";
    ASSERT_EQ(xdotool({"key", "ctrl+shift+F9"}), 0);
    fence();
    EXPECT_EQ(seen.values(), (std::vector<Transition>{{1, true}, {1, false}, {2, true}, {2, false}}))
        << describe(seen.values());
}

TEST_F(X11ShortcutsTest, super_and_alt_hotkeys_use_the_servers_modifier_bits) {
    const Hotkey super_alt_k{platform::shortcuts::modifier_super | platform::shortcuts::modifier_alt, XK_k, 3};
    const Hotkey super_k{platform::shortcuts::modifier_super, XK_k, 4};
    ASSERT_TRUE(shortcuts->register_hotkey(super_alt_k));
    ASSERT_TRUE(shortcuts->register_hotkey(super_k));
    ASSERT_TRUE(shortcuts->register_hotkey(ctrl_shift_f10));
    ASSERT_EQ(xdotool({"key", "super+alt+k"}), 0);
    ASSERT_EQ(xdotool({"key", "super+k"}), 0);
    fence();
    const std::vector<Transition> expected = {{3, true}, {3, false}, {4, true}, {4, false}, {2, true}, {2, false}};
    EXPECT_EQ(seen.values(), expected) << describe(seen.values());
}

TEST(X11InputOpen, fails_with_a_text_when_the_display_does_not_open) {
    const char* was = std::getenv("DISPLAY");
    const std::string saved = was ? was : "";
    ::setenv("DISPLAY", ":4093", 1);
    auto shortcuts = platform::shortcuts::open_x11_shortcuts({});
    auto keyboard = platform::keyboard::observe_x11_keyboard({});
    if (was)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    ASSERT_FALSE(shortcuts);
    EXPECT_EQ(shortcuts.error(), "The X display could not be opened.");
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error(), "The X display could not be opened.");
}

// --- the keyboard observer ---

class X11KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY();
        XSetErrorHandler(other_client_errors);
        auto opened = platform::keyboard::observe_x11_keyboard([this](const KeyEvent& event) { seen.add(event); });
        ASSERT_TRUE(opened) << opened.error();
        observer = std::move(*opened);
        ASSERT_NE(other.display, nullptr);
        marker = other.keycode(XK_F8) + 256u;
    }
    // Presses and releases F8 and waits until `log` has its release: everything the server sent
    // that log's observer before it has then arrived.
    void fence(Seen<KeyEvent>& log) {
        ASSERT_EQ(xdotool({"key", "F8"}), 0);
        ASSERT_TRUE(log.wait_for_value({marker, false})) << describe(log.values());
    }
    // The same for the observer under test and a second log.
    void fence_both(Seen<KeyEvent>& second) {
        ASSERT_EQ(xdotool({"key", "F8"}), 0);
        ASSERT_TRUE(seen.wait_for_value({marker, false})) << describe(seen.values());
        ASSERT_TRUE(second.wait_for_value({marker, false})) << describe(second.values());
    }
    bool keys_down_become(const std::vector<std::uint32_t>& expected) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (observer->keys_down() == expected) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    OtherClient other;
    std::uint32_t marker = 0;
    Seen<KeyEvent> seen;
    std::unique_ptr<platform::keyboard::KeyboardObserver> observer;
};

TEST_F(X11KeyboardTest, keys_map_to_the_trackers_codes) {
    struct Step {
        KeySym key;
        bool down;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;                // sent through XTest by another client
        std::vector<std::uint32_t> downs_ups;   // expected codes; 0 = the first step's keycode + 256
        std::vector<bool> down;
    };
    const Case cases[] = {
        {"Shift_L", {{XK_Shift_L, true}, {XK_Shift_L, false}}, {16, 16}, {true, false}},
        {"Shift_R", {{XK_Shift_R, true}, {XK_Shift_R, false}}, {16, 16}, {true, false}},
        {"Control_L", {{XK_Control_L, true}, {XK_Control_L, false}}, {17, 17}, {true, false}},
        {"Control_R", {{XK_Control_R, true}, {XK_Control_R, false}}, {17, 17}, {true, false}},
        {"Alt_L", {{XK_Alt_L, true}, {XK_Alt_L, false}}, {18, 18}, {true, false}},
        {"Super_L", {{XK_Super_L, true}, {XK_Super_L, false}}, {91, 91}, {true, false}},
        {"Super_R", {{XK_Super_R, true}, {XK_Super_R, false}}, {92, 92}, {true, false}},
        {"F9", {{XK_F9, true}, {XK_F9, false}}, {0, 0}, {true, false}},
        {"a", {{XK_a, true}, {XK_a, false}}, {0, 0}, {true, false}},
        // A repeat is another down of a key that is down.
        {"a repeated", {{XK_a, true}, {XK_a, true}, {XK_a, false}}, {0, 0, 0}, {true, true, false}},
        // A release of a key that is up is no movement.
        {"a released twice", {{XK_a, true}, {XK_a, false}, {XK_a, false}}, {0, 0}, {true, false}},
        // Both shift keys are one code: it is up only when the second one goes up.
        {"both shifts",
         {{XK_Shift_L, true}, {XK_Shift_R, true}, {XK_Shift_L, false}, {XK_Shift_R, false}},
         {16, 16, 16},
         {true, true, false}},
        {"both supers", {{XK_Super_L, true}, {XK_Super_R, true}, {XK_Super_L, false}, {XK_Super_R, false}},
         {91, 92, 91, 92}, {true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyCode first = other.keycode(c.steps.front().key);
        ASSERT_NE(first, 0) << "the test keyboard lacks the key";
        seen.clear();
        for (const auto& step : c.steps) {
            ASSERT_NE(other.keycode(step.key), 0);
            XTestFakeKeyEvent(other.display, other.keycode(step.key), step.down ? True : False, CurrentTime);
        }
        XSync(other.display, False);
        fence(seen);
        std::vector<KeyEvent> expected;
        for (std::size_t i = 0; i < c.downs_ups.size(); ++i)
            expected.push_back({c.downs_ups[i] ? c.downs_ups[i] : first + 256u, c.down[i]});
        expected.push_back({marker, true});
        expected.push_back({marker, false});
        EXPECT_EQ(seen.values(), expected) << describe(seen.values());
    }
}

TEST_F(X11KeyboardTest, reports_a_held_super_ctrl_chord_and_its_keys_down) {
    // The handler may ask for the keys down and inject the mask key on the observer's own thread.
    std::atomic<int> answered{0};
    observer.reset();
    auto reentrant = platform::keyboard::observe_x11_keyboard([&](const KeyEvent& event) {
        (void)observer->keys_down();
        if (event.down) observer->inject_mask_key();
        ++answered;
        seen.add(event);
    });
    ASSERT_TRUE(reentrant) << reentrant.error();
    observer = std::move(*reentrant);

    ASSERT_EQ(xdotool({"keydown", "super+ctrl"}), 0);
    const std::vector<KeyEvent> downs = {{91, true}, {17, true}};
    EXPECT_TRUE(seen.wait_for([](const auto& values) { return values.size() >= 2; }));
    EXPECT_EQ(seen.values(), downs) << describe(seen.values());
    EXPECT_TRUE(keys_down_become({17, 91}));
    const auto held = observer->keys_down();
    ASSERT_EQ(xdotool({"keyup", "super+ctrl"}), 0);
    EXPECT_EQ(held, (std::vector<std::uint32_t>{17, 91}));
    fence(seen);
    const std::vector<KeyEvent> all = {{91, true}, {17, true}, {91, false}, {17, false}, {marker, true}, {marker, false}};
    EXPECT_EQ(seen.values(), all) << describe(seen.values());
    EXPECT_TRUE(keys_down_become({}));
    EXPECT_EQ(answered, 6);
    observer.reset();  // its handler holds this test's locals
}

// The idle check runs on the observer's own thread, back to back here, and never while a key is
// being handled; it sees the keys the server has down.
TEST_F(X11KeyboardTest, the_idle_check_runs_between_key_events_with_the_keys_down) {
    observer.reset();
    std::atomic<bool> handling{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> other_thread{false};
    std::mutex thread_mutex;
    std::optional<std::thread::id> observer_thread;
    const auto same_thread = [&] {
        std::lock_guard lock(thread_mutex);
        if (!observer_thread) observer_thread = std::this_thread::get_id();
        if (*observer_thread != std::this_thread::get_id()) other_thread = true;
    };
    Seen<std::vector<std::uint32_t>> checked;  // each change of what the checks saw
    std::vector<std::uint32_t> last{0};
    auto opened = platform::keyboard::observe_x11_keyboard(
        [&](const KeyEvent& event) {
            same_thread();
            handling = true;
            std::this_thread::sleep_for(2ms);
            seen.add(event);
            handling = false;
        },
        [&](const std::vector<std::uint32_t>& keys_down) {
            same_thread();
            if (handling) overlapped = true;
            if (keys_down != last) checked.add(last = keys_down);
        },
        0ms);
    ASSERT_TRUE(opened) << opened.error();
    observer = std::move(*opened);

    ASSERT_TRUE(checked.wait_for_value({})) << "no idle check ran";
    ASSERT_EQ(xdotool({"keydown", "ctrl"}), 0);
    EXPECT_TRUE(checked.wait_for_value({17}));
    ASSERT_EQ(xdotool({"keyup", "ctrl"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "1", "idlecheckswhiletyping"}), 0);
    fence(seen);
    EXPECT_TRUE(checked.wait_for([](const auto& values) { return values.size() >= 3 && values.back().empty(); }));
    observer.reset();  // its handlers hold this test's locals
    EXPECT_FALSE(overlapped.load()) << "an idle check ran while a key was being handled";
    EXPECT_FALSE(other_thread.load()) << "the check and the handler ran on different threads";
}

TEST_F(X11KeyboardTest, sees_the_keys_of_a_shortcut_another_client_has_grabbed) {
    auto shortcuts = platform::shortcuts::open_x11_shortcuts({});
    ASSERT_TRUE(shortcuts) << shortcuts.error();
    ASSERT_TRUE((*shortcuts)->register_hotkey(ctrl_shift_f9));
    ASSERT_EQ(xdotool({"key", "ctrl+shift+F9"}), 0);
    fence(seen);
    const std::uint32_t f9 = other.keycode(XK_F9) + 256u;
    // xdotool lets the modifiers go before the key.
    const std::vector<KeyEvent> expected = {{17, true},  {16, true}, {f9, true},     {16, false},
                                            {17, false}, {f9, false}, {marker, true}, {marker, false}};
    EXPECT_EQ(seen.values(), expected) << describe(seen.values());
}

TEST_F(X11KeyboardTest, leaves_out_its_own_mask_key_which_other_observers_see) {
    Seen<KeyEvent> witnessed;
    auto witness = platform::keyboard::observe_x11_keyboard([&](const KeyEvent& event) { witnessed.add(event); });
    ASSERT_TRUE(witness) << witness.error();

    observer->inject_mask_key();
    fence_both(witnessed);
    const std::vector<KeyEvent> own = {{marker, true}, {marker, false}};
    EXPECT_EQ(seen.values(), own) << describe(seen.values());

    const auto others = witnessed.values();
    ASSERT_EQ(others.size(), 4u) << describe(others);
    const std::uint32_t mask = others[0].code;
    EXPECT_EQ(others, (std::vector<KeyEvent>{{mask, true}, {mask, false}, {marker, true}, {marker, false}}));
    ASSERT_GT(mask, 256u);
    const KeyCode mask_keycode = static_cast<KeyCode>(mask - 256);
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(other.display, mask_keycode, 1, &per_keycode);
    ASSERT_NE(syms, nullptr);
    for (int i = 0; i < per_keycode; ++i) EXPECT_EQ(syms[i], static_cast<KeySym>(NoSymbol)) << "the mask key types something";
    XFree(syms);

    // The witness injects too; our observer reports the witness's key, which is not its own.
    seen.clear();
    witnessed.clear();
    (*witness)->inject_mask_key();
    fence_both(witnessed);
    EXPECT_EQ(seen.values(), (std::vector<KeyEvent>{{mask, true}, {mask, false}, {marker, true}, {marker, false}}))
        << describe(seen.values());
    EXPECT_EQ(witnessed.values(), own) << describe(witnessed.values());
}

// Gives every free keycode a symbol while it lives.
struct FilledKeyboard {
    Display* display;
    std::vector<int> filled;
    explicit FilledKeyboard(Display* d) : display(d) {
        int first = 0, last = 0;
        XDisplayKeycodes(display, &first, &last);
        int per_keycode = 0;
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &per_keycode);
        if (!map) return;
        for (int keycode = first; keycode <= last; ++keycode) {
            const KeySym* syms = map + static_cast<std::ptrdiff_t>(keycode - first) * per_keycode;
            if (std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; })) filled.push_back(keycode);
        }
        XFree(map);
        set(XK_F35);
    }
    ~FilledKeyboard() { set(NoSymbol); }
    void set(KeySym sym) {
        for (int keycode : filled) XChangeKeyboardMapping(display, keycode, 1, &sym, 1);
        XSync(display, False);
    }
};

TEST_F(X11KeyboardTest, injects_nothing_when_every_keycode_types_something) {
    Seen<KeyEvent> witnessed;
    auto witness = platform::keyboard::observe_x11_keyboard([&](const KeyEvent& event) { witnessed.add(event); });
    ASSERT_TRUE(witness) << witness.error();
    FilledKeyboard full(other.display);
    ASSERT_FALSE(full.filled.empty()) << "the test keyboard has no free keycode to begin with";
    // The mapping change reaches the observers before the fence's keys do.
    fence_both(witnessed);
    seen.clear();
    witnessed.clear();

    observer->inject_mask_key();
    fence_both(witnessed);
    const std::vector<KeyEvent> only_marker = {{marker, true}, {marker, false}};
    EXPECT_EQ(witnessed.values(), only_marker) << describe(witnessed.values());
    EXPECT_EQ(seen.values(), only_marker) << describe(seen.values());
}

}  // namespace
