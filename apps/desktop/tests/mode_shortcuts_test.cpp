#include "shell/shortcut/mode_shortcuts.h"

#include "fake_shortcuts.h"
#include "shell/shortcut/shortcut_text.h"
#include "shortcut_support.h"

#include <gtest/gtest.h>

namespace shell::mode_shortcuts {
namespace {

using platform::shortcuts::Hotkey;

Hotkey hotkey(const char* text) { return *preferences::plugin_shortcut(text); }

TEST(ModeBindings, are_checked_against_each_other_and_the_main_shortcuts) {
    struct Case {
        const char* name;
        ShortcutPreferences preferences;
        std::vector<ModeShortcutSetting> modes;
        std::vector<ModeBinding> bindings;
        std::string_view error;
    };
    const ShortcutPreferences defaults;
    const ShortcutPreferences win_ctrl{"Ctrl+Win", "Ctrl+Shift+F10", false};
    const Case cases[] = {
        {"no modes", defaults, {}, {}, ""},
        {"a profile without a shortcut is skipped",
         defaults,
         {{"regular", std::nullopt}, {"super", "Ctrl+Alt+K"}},
         {{hotkey("Ctrl+Alt+K"), "super"}},
         ""},
        {"an empty shortcut", defaults, {{"super", ""}}, {}, preferences::need_modifier_message},
        {"F12", defaults, {{"super", "Ctrl+Shift+F12"}}, {}, preferences::wrong_key_message},
        {"F11 and Alt+Space pass",
         defaults,
         {{"a", "Ctrl+Shift+F11"}, {"b", "Alt+Space"}},
         {{hotkey("Ctrl+Shift+F11"), "a"}, {hotkey("Alt+Space"), "b"}},
         ""},
        {"modifiers only", defaults, {{"super", "Win+Alt"}}, {}, modifier_only_mode_message},
        {"the recording shortcut", defaults, {{"super", "ctrl+shift+f9"}}, {}, not_distinct_message},
        {"the cancel shortcut", defaults, {{"super", "Shift+Ctrl+F10"}}, {}, not_distinct_message},
        {"two modes alike", defaults, {{"a", "Ctrl+Alt+K"}, {"b", "Alt+Ctrl+K"}}, {}, not_distinct_message},
        {"the facility's parser", defaults, {{"a", "win+Alt+K"}}, {}, preferences::invalid_shortcut_message},
        {"containing a modifier-only recording chord", win_ctrl, {{"a", "Ctrl+Win+K"}}, {}, overlap_message},
        {"Ctrl+Alt+K beside Ctrl+Win", win_ctrl, {{"a", "Ctrl+Alt+K"}}, {{hotkey("Ctrl+Alt+K"), "a"}}, ""},
        {"Win+Shift+K lacks Control", win_ctrl, {{"a", "Win+Shift+K"}}, {{hotkey("Win+Shift+K"), "a"}}, ""},
        {"a recording shortcut that does not parse",
         ShortcutPreferences{"Ctrl+Tab", "Ctrl+Shift+F10", false},
         {},
         {},
         preferences::wrong_key_message},
    };
    for (const auto& c : cases) {
        const auto collected = collect_bindings(c.modes, c.preferences);
        if (c.error.empty()) {
            ASSERT_TRUE(collected) << c.name << ": " << collected.error();
            EXPECT_EQ(*collected, c.bindings) << c.name;
        } else {
            ASSERT_FALSE(collected) << c.name;
            EXPECT_EQ(collected.error(), c.error) << c.name;
        }
    }
}

TEST(ModeBindings, a_refusal_undoes_what_the_call_registered) {
    platform::testing::FakeGlobalShortcuts facility;
    const std::vector<ModeBinding> current{{hotkey("Ctrl+Alt+J"), "regular"}};
    ASSERT_TRUE(facility.register_hotkey(current[0].hotkey));
    facility.take_elsewhere(hotkey("Ctrl+Alt+L"));
    const std::vector<ModeBinding> wanted{{hotkey("Ctrl+Alt+J"), "moved"},
                                          {hotkey("Ctrl+Alt+K"), "a"},
                                          {hotkey("Ctrl+Alt+L"), "b"},
                                          {hotkey("Ctrl+Alt+M"), "c"}};
    const auto refused = register_missing(facility, current, wanted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), taken_message);
    EXPECT_EQ(facility.registered(), std::vector<Hotkey>{hotkey("Ctrl+Alt+J")})
        << "K went again, M was never tried, the current one stays";

    const std::vector<ModeBinding> fine{{hotkey("Ctrl+Alt+J"), "regular"}, {hotkey("Ctrl+Alt+K"), "a"}};
    const auto registered = register_missing(facility, current, fine);
    ASSERT_TRUE(registered);
    EXPECT_EQ(*registered, std::vector<Hotkey>{hotkey("Ctrl+Alt+K")});
}

class ModeShortcutPresses : public ::testing::Test, protected testing::ShortcutFixture {
protected:
    ModeShortcutPresses() {
        services->capture_active = [this](App&) { return capturing; };
        services->keys_down = [] { return std::vector<std::uint32_t>{}; };
    }
    platform::testing::FakeGlobalShortcuts facility;
    bool capturing = false;
};

TEST_F(ModeShortcutPresses, a_mode_hotkey_starts_with_its_mode_and_stops_on_the_next_press) {
    ASSERT_TRUE(register_saved(app, facility, {{"regular", std::nullopt}, {"super", "Ctrl+Alt+S"}}));
    EXPECT_EQ(shell->mode_shortcuts.get(), (std::vector<ModeBinding>{{hotkey("Ctrl+Alt+S"), "super"}}));
    ASSERT_TRUE(facility.is_registered(hotkey("Ctrl+Alt+S")));
    report("idle");
    on_global_shortcut(app, hotkey("Ctrl+Alt+S"), true);
    on_global_shortcut(app, hotkey("Ctrl+Alt+S"), true);  // repeat
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "start");
    EXPECT_EQ(shell->pending_mode.get(), (std::pair(sent[0]["session_id"].get<std::string>(), std::string("super"))));
    on_global_shortcut(app, hotkey("Ctrl+Alt+S"), false);
    EXPECT_TRUE(workers.empty()) << "a mode release stops nothing";

    report("capturing", sent[0]["session_id"].get<std::string>());
    shell->pending_session_id.set(std::nullopt);
    capturing = true;
    on_global_shortcut(app, hotkey("Ctrl+Alt+S"), true);
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_TRUE(fake.window("main")->emitted.size() == 2u) << "mode presses send no hotkey event";
}

TEST_F(ModeShortcutPresses, a_mode_press_while_capturing_a_shortcut_does_nothing_and_is_not_held) {
    ASSERT_TRUE(register_saved(app, facility, {{"super", "Ctrl+Alt+S"}}));
    report("idle");
    shell->shortcut_capture = true;
    on_global_shortcut(app, hotkey("Ctrl+Alt+S"), true);
    shell->shortcut_capture = false;
    on_global_shortcut(app, hotkey("Ctrl+Alt+S"), true);
    EXPECT_EQ(actions(), std::vector<std::string>{"start"});
}

TEST_F(ModeShortcutPresses, other_hotkeys_are_the_recording_and_cancel_shortcuts) {
    ASSERT_TRUE(register_recording_shortcuts(app, facility));
    EXPECT_EQ(facility.registered(), (std::vector<Hotkey>{hotkey("Ctrl+Shift+F9"), hotkey("Ctrl+Shift+F10")}));
    report("idle");
    on_global_shortcut(app, hotkey("Ctrl+Shift+F9"), true);
    on_global_shortcut(app, hotkey("Ctrl+Shift+F10"), true);
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "cancel"}));
}

TEST_F(ModeShortcutPresses, a_taken_recording_shortcut_shows_the_dialog_and_setup_goes_on) {
    std::vector<std::pair<std::string, std::string>> dialogs;
    app.show_dialog = [&](std::string_view caption, std::string_view text) { dialogs.emplace_back(caption, text); };
    facility.take_elsewhere(hotkey("Ctrl+Shift+F9"));
    EXPECT_TRUE(register_recording_shortcuts(app, facility));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].first, "Recording shortcuts");
    EXPECT_EQ(dialogs[0].second,
              "A recording shortcut is already in use. Change it in Settings; Record and Stop remain available.");
    EXPECT_EQ(facility.registered(), std::vector<Hotkey>{hotkey("Ctrl+Shift+F10")}) << "the next one is still tried";

    preferences.recording = "Win+Ctrl";
    preferences.cancel = "Ctrl+Tab";
    const auto refused = register_recording_shortcuts(app, facility);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), preferences::wrong_key_message);
}

TEST_F(ModeShortcutPresses, a_save_replaces_the_bindings_only_when_everything_went_through) {
    ASSERT_TRUE(register_saved(app, facility, {{"a", "Ctrl+Alt+A"}, {"b", "Ctrl+Alt+B"}}));
    int saves = 0;
    const auto save_ok = [&]() -> base::Expected<void, std::string> {
        ++saves;
        return {};
    };
    const auto save_fails = [&]() -> base::Expected<void, std::string> { return base::fail(std::string("disk full")); };

    // During a recording: the same bindings are saved, a changed one is refused before the save.
    capturing = true;
    EXPECT_TRUE(replace(app, facility, {{"b", "Ctrl+Alt+B"}, {"a", "Ctrl+Alt+A"}}, save_ok));
    const auto refused = replace(app, facility, {{"a", "Ctrl+Alt+A"}, {"b", "Ctrl+Alt+C"}}, save_ok);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), finish_recording_message);
    capturing = false;
    shell->pending_session_id.set("pending");
    EXPECT_EQ(replace(app, facility, {{"a", "Ctrl+Alt+A"}}, save_ok).error(), finish_recording_message);
    shell->pending_session_id.set(std::nullopt);
    EXPECT_EQ(saves, 1);

    // A failing save takes back what was registered for it.
    const auto failed = replace(app, facility, {{"a", "Ctrl+Alt+A"}, {"b", "Ctrl+Alt+C"}}, save_fails);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk full");
    EXPECT_EQ(facility.registered(), (std::vector<Hotkey>{hotkey("Ctrl+Alt+A"), hotkey("Ctrl+Alt+B")}));
    EXPECT_EQ(shell->mode_shortcuts.get().size(), 2u);

    ASSERT_TRUE(replace(app, facility, {{"a", "Ctrl+Alt+A"}, {"b", "Ctrl+Alt+C"}}, save_ok));
    EXPECT_EQ(facility.registered(), (std::vector<Hotkey>{hotkey("Ctrl+Alt+A"), hotkey("Ctrl+Alt+C")}));
    EXPECT_EQ(shell->mode_shortcuts.get(),
              (std::vector<ModeBinding>{{hotkey("Ctrl+Alt+A"), "a"}, {hotkey("Ctrl+Alt+C"), "b"}}));
}

}  // namespace
}  // namespace shell::mode_shortcuts
