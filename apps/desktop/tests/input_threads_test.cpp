#include "shell/shortcut/input_threads.h"

#include "fake_shortcuts.h"
#include "shell/shortcut/shortcut_text.h"
#include "shortcut_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace shell::input {
namespace {

using platform::testing::FakeGlobalShortcuts;
using platform::testing::FakeKeyboard;

class InputThreads : public ::testing::Test, protected testing::ShortcutFixture {
protected:
    InputThreads() {
        hooks_input = install_shortcut_hooks(
            app.hooks,
            [this](platform::keyboard::KeyHandler handler, platform::keyboard::IdleCheck check, std::chrono::milliseconds)
                -> base::Expected<std::unique_ptr<platform::keyboard::KeyboardObserver>, std::string> {
                auto observer = std::make_unique<FakeKeyboard>(std::move(handler), std::move(check));
                keyboard = observer.get();
                return std::unique_ptr<platform::keyboard::KeyboardObserver>(std::move(observer));
            },
            [this](platform::shortcuts::HotkeyHandler handler)
                -> base::Expected<std::unique_ptr<platform::shortcuts::GlobalShortcuts>, std::string> {
                auto opened = std::make_unique<FakeGlobalShortcuts>(std::move(handler));
                facility = opened.get();
                if (taken) opened->take_elsewhere(*taken);
                return std::unique_ptr<platform::shortcuts::GlobalShortcuts>(std::move(opened));
            });
        services->release_pause = [] {};
    }
    ~InputThreads() override {
        join_workers();
        hooks_input->stop();
    }
    void settle() {
        event_thread(*hooks_input)->drain();
        join_workers();
        event_thread(*hooks_input)->drain();
        fake.run_posted();
    }

    std::shared_ptr<ShortcutInput> hooks_input;
    FakeKeyboard* keyboard = nullptr;
    FakeGlobalShortcuts* facility = nullptr;
    std::optional<platform::shortcuts::Hotkey> taken;
};

TEST_F(InputThreads, a_modifier_only_chord_masks_the_key_starts_and_stops_once_all_is_up) {
    preferences.recording = "Win+Ctrl";
    ASSERT_TRUE(app.hooks.spawn_input_threads(app));
    ASSERT_NE(keyboard, nullptr);
    report("idle");
    keyboard->press(platform::keyboard::code_super_left);
    keyboard->press(platform::keyboard::code_control);
    keyboard->press(platform::keyboard::code_control);  // auto-repeat
    settle();
    EXPECT_EQ(keyboard->masks(), 1);
    const auto started = commands();
    ASSERT_EQ(started.size(), 1u);
    report("capturing", started[0]["session_id"].get<std::string>());
    shell->pending_session_id.set(std::nullopt);

    keyboard->release(platform::keyboard::code_control);
    settle();
    EXPECT_EQ(actions(), std::vector<std::string>{"start"}) << "Win is still down";
    keyboard->release(platform::keyboard::code_super_left);
    settle();
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(commands()[1]["session_id"], started[0]["session_id"]);
    EXPECT_EQ(keyboard->masks(), 1) << "releases are not masked";
}

TEST_F(InputThreads, an_idle_keyboard_stops_the_session_whose_release_was_missed) {
    preferences.recording = "Win+Ctrl";
    ASSERT_TRUE(app.hooks.spawn_input_threads(app));
    report("idle");
    keyboard->press(platform::keyboard::code_super_left);
    keyboard->press(platform::keyboard::code_control);
    settle();
    const auto started = commands();
    ASSERT_EQ(started.size(), 1u);
    report("capturing", started[0]["session_id"].get<std::string>());
    shell->pending_session_id.set(std::nullopt);

    // Neither release reaches the observer; while Win is still down the chord stays.
    keyboard->lose_release(platform::keyboard::code_control);
    keyboard->idle();
    settle();
    EXPECT_EQ(actions(), std::vector<std::string>{"start"}) << "a key is still down";
    keyboard->lose_release(platform::keyboard::code_super_left);
    keyboard->idle();
    settle();
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(commands()[1]["session_id"], started[0]["session_id"]);
    keyboard->idle();
    settle();
    EXPECT_EQ(actions().size(), 2u) << "the repair reports the release once";
}

TEST_F(InputThreads, the_grabbed_shortcut_is_left_to_the_facility) {
    ASSERT_TRUE(app.hooks.spawn_input_threads(app));
    ASSERT_TRUE(app.hooks.register_recording_shortcuts(app));
    report("idle");
    // The observer sees the same keys; it must not report them a second time.
    keyboard->press(platform::keyboard::code_control);
    keyboard->press(platform::keyboard::code_shift);
    keyboard->press(256 + 75);
    const auto f9 = *preferences::plugin_shortcut("Ctrl+Shift+F9");
    facility->deliver(f9, true);
    facility->deliver(f9, false);
    keyboard->release(256 + 75);
    keyboard->release(platform::keyboard::code_shift);
    keyboard->release(platform::keyboard::code_control);
    settle();
    EXPECT_EQ(keyboard->masks(), 0);
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(InputThreads, capturing_a_shortcut_masks_every_key_down_and_reports_nothing) {
    preferences.recording = "Win+Ctrl";
    ASSERT_TRUE(app.hooks.spawn_input_threads(app));
    report("idle");
    shell->shortcut_capture = true;
    app.hooks.set_keyboard_capture(true);
    keyboard->press(256 + 40);
    keyboard->release(256 + 40);
    keyboard->press(platform::keyboard::code_super_left);
    keyboard->press(platform::keyboard::code_control);
    settle();
    EXPECT_EQ(keyboard->masks(), 3);
    EXPECT_TRUE(fake.window("main")->emitted.empty());
}

TEST_F(InputThreads, a_shortcut_capture_lets_go_of_the_grabs_until_it_ends) {
    std::vector<std::string> dialogs;
    app.show_dialog = [&](std::string_view caption, std::string_view text) {
        dialogs.push_back(std::string(caption) + ": " + std::string(text));
    };
    ASSERT_TRUE(app.hooks.register_recording_shortcuts(app));
    ASSERT_NE(facility, nullptr);
    const auto f9 = *preferences::plugin_shortcut("Ctrl+Shift+F9");
    report("idle");

    app.hooks.set_keyboard_capture(true);
    app.hooks.set_keyboard_capture(true);
    EXPECT_TRUE(facility->is_paused()) << "the keys go to the page";
    EXPECT_EQ(facility->pauses(), 1);
    EXPECT_TRUE(facility->is_registered(f9)) << "the registration outlives the pause";

    app.hooks.set_keyboard_capture(false);
    EXPECT_FALSE(facility->is_paused());
    facility->deliver(f9, true);
    facility->deliver(f9, false);
    settle();
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop"})) << "grabbed again, the shortcut works";
    EXPECT_TRUE(dialogs.empty());

    // Another program took the key while the page had it: the user is told once the capture ends.
    app.hooks.set_keyboard_capture(true);
    facility->take_elsewhere(f9);
    app.hooks.set_keyboard_capture(false);
    EXPECT_EQ(dialogs, std::vector<std::string>{"Recording shortcuts: A recording shortcut is already in use. Change it "
                                                "in Settings; Record and Stop remain available."});
    // A page load that ends no capture asks nothing of the facility.
    app.hooks.set_keyboard_capture(false);
    EXPECT_EQ(dialogs.size(), 1u);
}

TEST_F(InputThreads, a_facility_opened_during_a_capture_starts_paused) {
    app.hooks.set_keyboard_capture(true);
    ASSERT_TRUE(app.hooks.register_recording_shortcuts(app));
    ASSERT_NE(facility, nullptr);
    EXPECT_TRUE(facility->is_paused());
    app.hooks.set_keyboard_capture(false);
    EXPECT_FALSE(facility->is_paused());
}

TEST_F(InputThreads, a_second_start_is_refused) {
    ASSERT_TRUE(app.hooks.spawn_input_threads(app));
    const auto again = app.hooks.spawn_input_threads(app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Keyboard observer already started.");
}

using OpenedKeyboard = base::Expected<std::unique_ptr<platform::keyboard::KeyboardObserver>, std::string>;

// An observer that tells when it is closed.
struct ClosingKeyboard : platform::keyboard::KeyboardObserver {
    std::promise<void>* closed;
    explicit ClosingKeyboard(std::promise<void>* c) : closed(c) {}
    ~ClosingKeyboard() override { closed->set_value(); }
    std::vector<std::uint32_t> keys_down() override { return {}; }
    void inject_mask_key() override {}
};

TEST(InputThreadStart, an_observer_that_fails_or_does_not_answer_in_time_is_reported) {
    testing::AppFixture fixture;
    fixture.register_shell();
    auto failing = std::make_shared<ShortcutInput>();
    const auto failed = spawn_input_threads(
        fixture.app, failing, [](platform::keyboard::KeyHandler, platform::keyboard::IdleCheck, std::chrono::milliseconds) {
            return OpenedKeyboard(base::fail(std::string("no display")));
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "X11 keyboard observer could not start.");
    EXPECT_EQ(spawn_input_threads(fixture.app, failing, {}).error(), "Keyboard observer already started.");

    auto slow = std::make_shared<ShortcutInput>();
    slow->start_wait = std::chrono::milliseconds(10);
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    std::promise<void> closed;
    const auto late = spawn_input_threads(
        fixture.app, slow,
        [&, answered](platform::keyboard::KeyHandler, platform::keyboard::IdleCheck, std::chrono::milliseconds) {
            answered.wait();
            return OpenedKeyboard(std::make_unique<ClosingKeyboard>(&closed));
        });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "X11 keyboard observer could not start.");
    answer.set_value();
    closed.get_future().wait();  // the late observer is closed again, not left running
    failing->stop();
    slow->stop();
}

// The program begins the opening long before the setup waits for it: a slow opening that finished
// meanwhile is taken, however long it took, and one still under way at the stop is closed when it
// is done.
TEST(InputThreadStart, an_opening_begun_early_is_the_one_the_start_takes) {
    testing::AppFixture fixture;
    fixture.register_shell();
    auto input = std::make_shared<ShortcutInput>();
    input->start_wait = std::chrono::milliseconds(10);
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    std::promise<void> closed;
    std::atomic<int> opened{0};
    const KeyboardFactory open = [&, answered](platform::keyboard::KeyHandler, platform::keyboard::IdleCheck,
                                               std::chrono::milliseconds) {
        ++opened;
        answered.wait();
        return OpenedKeyboard(std::make_unique<ClosingKeyboard>(&closed));
    };
    begin_observing(input, open);
    begin_observing(input, open);
    answer.set_value();
    {
        std::unique_lock lock(input->opening->mutex);
        input->opening->done.wait(lock, [&] { return input->opening->result.has_value(); });
    }
    EXPECT_TRUE(spawn_input_threads(fixture.app, input, open));
    EXPECT_EQ(opened.load(), 1);
    auto closing = closed.get_future();
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "closed while in use";
    input->stop();
    closing.wait();

    // Stopped while the opening is still under way.
    auto early = std::make_shared<ShortcutInput>();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> early_closed;
    begin_observing(early, [&, released](platform::keyboard::KeyHandler, platform::keyboard::IdleCheck,
                                         std::chrono::milliseconds) {
        released.wait();
        return OpenedKeyboard(std::make_unique<ClosingKeyboard>(&early_closed));
    });
    early->stop();
    early.reset();
    release.set_value();
    early_closed.get_future().wait();
}

TEST_F(InputThreads, mode_shortcuts_come_from_the_mode_settings) {
    services->mode_settings = [] { return std::vector<ModeShortcutSetting>{{"command", "Ctrl+Alt+C"}}; };
    EXPECT_FALSE(app.hooks.register_mode_shortcuts(app));
    report("idle");
    facility->deliver(*preferences::plugin_shortcut("Ctrl+Alt+C"), true);
    settle();
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(shell->pending_mode.get(), (std::pair(sent[0]["session_id"].get<std::string>(), std::string("command"))));

    taken = *preferences::plugin_shortcut("Ctrl+Alt+D");
    services->mode_settings = [] { return std::vector<ModeShortcutSetting>{{"x", "Ctrl+Alt+D"}}; };
    hooks_input->stop();
    const auto problem = app.hooks.register_mode_shortcuts(app);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "A mode shortcut is already used by another app. Previous settings are retained.");
}

}  // namespace
}  // namespace shell::input
