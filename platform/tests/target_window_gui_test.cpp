// The target window layer on a real X server with a window manager: a small GTK program with an
// entry is the target, xclip is another program's clipboard, xdotool holds keys as the user would.
// Every wait is bounded, and so is every program the tests start.
#include "platform/keyboard.h"
#include "platform/target_window.h"

// GoogleTest first: Xlib's macros (None, Status) break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::target::PasteResult;
using platform::target::TargetWindows;

constexpr auto target_gui_wait = 10s;

std::optional<std::string> target_gui_missing_display() {
    const char* value = std::getenv("DISPLAY");
    if (!value || !*value) return "no display: DISPLAY is not set (scripts/test-display provides one)";
    if (Display* probe = XOpenDisplay(nullptr)) {
        XCloseDisplay(probe);
        return std::nullopt;
    }
    return "no display: DISPLAY=" + std::string(value) + " does not open";
}

#define TARGET_SKIP_WITHOUT_DISPLAY()                                                                        \
    do {                                                                                                     \
        if (auto missing = target_gui_missing_display()) {                                                   \
            const char* promised = std::getenv("SORVANE_TEST_DISPLAY");                                      \
            if (promised && std::string_view(promised) == "1")                                               \
                FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised one";                          \
            GTEST_SKIP() << *missing;                                                                        \
        }                                                                                                    \
    } while (0)

// A program started with pipes to its stdin and from its stdout, killed at the end of the test.
class Child {
public:
    explicit Child(std::vector<std::string> words) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        close_stdin();
        if (stdout_ >= 0) ::close(stdout_);
        kill();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void write_stdin(std::string_view text) {
        while (!text.empty() && stdin_ >= 0) {
            const auto written = ::write(stdin_, text.data(), text.size());
            if (written <= 0) break;
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // The next line of its output that starts with `prefix`, within the bound; earlier lines go.
    std::optional<std::string> line_starting(std::string_view prefix) {
        const auto deadline = std::chrono::steady_clock::now() + target_gui_wait;
        for (;;) {
            for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.starts_with(prefix)) return line.substr(prefix.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || stdout_ < 0) return std::nullopt;
            pollfd fd{stdout_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto got = ::read(stdout_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

int target_gui_run(std::vector<std::string> words) {
    words.insert(words.begin(), {"timeout", "-s", "KILL", "10"});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keys that xdotool holds down are let go at the end of a test, whatever it asserted.
struct HeldKey {
    std::string name;
    explicit HeldKey(std::string key) : name(std::move(key)) { target_gui_run({"xdotool", "keydown", name}); }
    ~HeldKey() { target_gui_run({"xdotool", "keyup", name}); }
};

bool target_gui_eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + target_gui_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class TargetWindowGui : public ::testing::Test {
protected:
    void SetUp() override {
        TARGET_SKIP_WITHOUT_DISPLAY();
        auto opened = platform::target::open_x11_target_windows();
        ASSERT_TRUE(opened) << opened.error();
        windows = std::move(*opened);
    }

    // Starts the GTK target and waits until its entry has the focus; its window id.
    platform::target::WindowId start_target(Child& target) {
        const auto ready = target.line_starting("ready ");
        if (!ready) return 0;
        const auto window = static_cast<platform::target::WindowId>(std::stoull(*ready));
        platform::target::restore_foreground(*windows, window);
        return window;
    }

    std::unique_ptr<TargetWindows> windows;
};

TEST_F(TargetWindowGui, paste_arrives_in_the_focused_entry_and_the_keyboard_observer_ignores_its_keys) {
    Child clipboard({"xclip", "-quiet", "-selection", "clipboard", "-i"});
    ASSERT_GT(clipboard.pid(), 0);
    clipboard.write_stdin("pasted by the layer");
    clipboard.close_stdin();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::keyboard::KeyEvent> keys;
    auto observer = platform::keyboard::observe_x11_keyboard([&](const platform::keyboard::KeyEvent& event) {
        std::lock_guard lock(mutex);
        keys.push_back(event);
        changed.notify_all();
    });
    ASSERT_TRUE(observer) << observer.error();

    Child target({PASTE_TARGET_HELPER});
    const auto window = start_target(target);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(target_gui_eventually([&] { return windows->active_window() == window; }));
    ASSERT_TRUE(target_gui_eventually([&] { return windows->focus_within(window); }));

    const auto front = platform::target::foreground_target(*windows);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, window);
    EXPECT_EQ(front->process_id, static_cast<std::uint32_t>(target.pid()));
    EXPECT_TRUE(platform::target::is_alive(*windows, *front));
    const auto cls = windows->window_class(window);
    ASSERT_TRUE(cls) << cls.error();
    EXPECT_EQ(platform::target::paste_keys_for(*cls, std::nullopt), platform::target::PasteKeys::ctrl_v)
        << cls->instance << "/" << cls->name;
    EXPECT_EQ(platform::target::identify(*windows, *front, {}), cls->name);

    ASSERT_EQ(windows->send_paste(platform::target::PasteKeys::ctrl_v), PasteResult::sent);
    EXPECT_EQ(target.line_starting("text:"), "pasted by the layer");

    // Another program's key after the paste: once the observer has it, it would have had the
    // paste's keys too, and it must have left them out.
    ASSERT_EQ(target_gui_run({"xdotool", "key", "F7"}), 0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, target_gui_wait, [&] { return keys.size() >= 2; }));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].down);
    EXPECT_FALSE(keys[1].down);
    EXPECT_EQ(keys[0].code, keys[1].code);
    EXPECT_NE(keys[0].code, platform::keyboard::code_control);
}

TEST_F(TargetWindowGui, the_title_is_read_as_utf8_and_a_closed_window_has_none) {
    const std::string title = "Kubernetes notes \u2014 \u05e9\u05dc\u05d5\u05dd";
    Child target({PASTE_TARGET_HELPER, title});
    const auto window = start_target(target);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(windows->window_title(window), title);
    target.kill();
    EXPECT_TRUE(target_gui_eventually([&] { return !windows->window_title(window); }));
}

TEST_F(TargetWindowGui, a_latin1_wm_name_alone_is_read_as_utf8) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    // Only WM_NAME, as STRING: "caf\xe9" is "caf\u00e9" in Latin-1.
    const unsigned char latin1[] = {'c', 'a', 'f', 0xE9};
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, latin1, 4);
    XSync(display, False);
    EXPECT_EQ(windows->window_title(window), "caf\u00e9");
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

TEST_F(TargetWindowGui, focus_in_another_window_is_not_within_the_target) {
    Child first({PASTE_TARGET_HELPER});
    const auto first_window = start_target(first);
    ASSERT_NE(first_window, 0u);
    Child second({PASTE_TARGET_HELPER});
    const auto second_window = start_target(second);
    ASSERT_NE(second_window, 0u);
    ASSERT_TRUE(target_gui_eventually([&] { return windows->focus_within(second_window); }));
    EXPECT_FALSE(windows->focus_within(first_window));
    EXPECT_NE(windows->active_window(), first_window);
    // The window manager brings the first back when asked as a pager would.
    EXPECT_TRUE(platform::target::restore_foreground(*windows, first_window));
    EXPECT_TRUE(target_gui_eventually([&] { return windows->focus_within(first_window); }));
    EXPECT_FALSE(windows->focus_within(second_window));
    // A minimised window comes back too.
    ASSERT_EQ(target_gui_run({"xdotool", "windowminimize", "--sync", std::to_string(first_window)}), 0);
    ASSERT_TRUE(target_gui_eventually([&] { return !windows->focus_within(first_window); }));
    EXPECT_TRUE(platform::target::restore_foreground(*windows, first_window));
    EXPECT_TRUE(target_gui_eventually([&] { return windows->focus_within(first_window); }));
}

TEST_F(TargetWindowGui, a_killed_target_answers_with_errors_and_nothing_crashes) {
    Child target({PASTE_TARGET_HELPER});
    const auto window = start_target(target);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(target_gui_eventually([&] { return windows->active_window() == window; }));
    const auto front = platform::target::foreground_target(*windows);
    ASSERT_TRUE(front);
    target.kill();
    // The server destroys the window once it notices the client went.
    ASSERT_TRUE(target_gui_eventually([&] { return !windows->window_pid(window); }));
    EXPECT_FALSE(windows->window_class(window));
    EXPECT_FALSE(windows->focus_within(window));
    EXPECT_FALSE(windows->activate(window));
    EXPECT_FALSE(platform::target::is_alive(*windows, *front));
    EXPECT_FALSE(platform::target::restore_foreground(*windows, window));
    EXPECT_EQ(platform::target::identify(*windows, *front, {}), std::nullopt);
    // The connection is still good for the next delivery.
    EXPECT_FALSE(windows->modifiers_down());
    EXPECT_NE(windows->active_window(), window);
}

TEST_F(TargetWindowGui, a_held_modifier_is_seen_and_other_keys_are_not_modifiers) {
    struct Case {
        std::string_view key;
        bool modifier;
    };
    const Case cases[] = {{"ctrl", true}, {"Control_R", true}, {"shift", true}, {"alt", true},
                          {"super", true}, {"a", false}, {"F8", false}};
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // Some key is down, as another client of the server sees it.
    const auto any_key_down = [other] {
        char keys[32] = {};
        XQueryKeymap(other, keys);
        return std::any_of(std::begin(keys), std::end(keys), [](char bits) { return bits != 0; });
    };
    ASSERT_FALSE(windows->modifiers_down());
    for (const auto& c : cases) {
        {
            HeldKey held{std::string(c.key)};
            ASSERT_TRUE(target_gui_eventually(any_key_down)) << c.key;
            EXPECT_EQ(windows->modifiers_down(), c.modifier) << c.key;
        }
        EXPECT_TRUE(target_gui_eventually([&] { return !any_key_down(); })) << c.key << " released";
        EXPECT_FALSE(windows->modifiers_down()) << c.key << " released";
    }
    XCloseDisplay(other);
}

TEST_F(TargetWindowGui, a_keyboard_without_a_key_for_v_blocks_the_paste) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode v = XKeysymToKeycode(other, XK_v);
    ASSERT_NE(v, 0);
    int per_keycode = 0;
    KeySym* saved = XGetKeyboardMapping(other, v, 1, &per_keycode);
    ASSERT_NE(saved, nullptr);
    std::vector<KeySym> none(static_cast<std::size_t>(per_keycode), NoSymbol);
    XChangeKeyboardMapping(other, v, per_keycode, none.data(), 1);
    XSync(other, False);
    // The layer learns of the new keymap from the server's notice.
    EXPECT_TRUE(target_gui_eventually([&] { return windows->send_paste(platform::target::PasteKeys::ctrl_v) ==
                                                   PasteResult::blocked; }));
    XChangeKeyboardMapping(other, v, per_keycode, saved, 1);
    XSync(other, False);
    XFree(saved);
    EXPECT_TRUE(target_gui_eventually([&] { return windows->send_paste(platform::target::PasteKeys::ctrl_shift_v) ==
                                                   PasteResult::sent; }));
    XCloseDisplay(other);
}

TEST(TargetWindowGuiBare, a_server_without_xtest_blocks_the_paste_and_without_a_window_manager_has_no_front) {
    TARGET_SKIP_WITHOUT_DISPLAY();
    Child server({"Xvfb", "-displayfd", "1", "-extension", "XTEST", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    ASSERT_GT(server.pid(), 0);
    const auto number = server.line_starting("");
    ASSERT_TRUE(number) << "the private server gave no display";
    const std::string kept = std::getenv("DISPLAY");
    ::setenv("DISPLAY", (":" + *number).c_str(), 1);
    auto opened = platform::target::open_x11_target_windows();
    ::setenv("DISPLAY", kept.c_str(), 1);
    ASSERT_TRUE(opened) << opened.error();
    auto& windows = **opened;
    EXPECT_EQ(windows.send_paste(platform::target::PasteKeys::ctrl_v), PasteResult::blocked);
    EXPECT_EQ(windows.active_window(), std::nullopt);
    EXPECT_EQ(platform::target::foreground_target(windows), std::nullopt);
    EXPECT_FALSE(windows.modifiers_down());
    opened->reset();
}

}  // namespace
