#include "shell/shortcut/shortcut_text.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace shell::preferences {
namespace {

using Codes = std::vector<std::uint32_t>;

struct ParseCase {
    std::string text;
    Codes codes;
    std::string_view error;  // empty: parses to `codes`
};

TEST(ShortcutText, parses_and_refuses_as_the_preferences_do) {
    const ParseCase cases[] = {
        {"ctrl + shift + f9", {17, 16, 120}, ""},
        {"Ctrl+Shift+F9", {17, 16, 120}, ""},
        {"Ctrl+F12", {}, wrong_key_message},
        {"Ctrl+F24", {17, 135}, ""},
        {"Ctrl+F1", {17, 112}, ""},
        {"Ctrl+F0", {}, wrong_key_message},
        {"Ctrl+F25", {}, wrong_key_message},
        {"Ctrl+F01", {}, wrong_key_message},
        {"F9", {}, need_modifier_message},
        {"Ctrl", {}, need_modifier_message},
        {"", {}, need_modifier_message},
        {"Ctrl+Shift", {}, modifier_only_message},
        {"Win+Alt", {91, 18}, ""},
        {"Super+Control", {91, 17}, ""},
        {"Win+Meta+A", {}, duplicate_modifier_message},
        {"Ctrl+Control+A", {}, duplicate_modifier_message},
        {"Win+Win", {}, duplicate_modifier_message},
        {"Ctrl+Tab", {}, wrong_key_message},
        {"Ctrl+a", {17, 65}, ""},
        {"Alt+7", {18, 55}, ""},
        {"Alt+Space", {18, 32}, ""},
        {"Ctrl+Escape", {17, 27}, ""},
        {"Ctrl+Backspace", {17, 8}, ""},
        {"Ctrl+", {}, wrong_key_message},
        {"A+Ctrl", {}, wrong_modifier_message},
        {"Ctrl+Hyper+A", {}, wrong_modifier_message},
        {"Ctrl++A", {}, wrong_modifier_message},
        {"Ctrl+Shift+F11", {17, 16, 122}, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_shortcut(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, c.codes) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(ShortcutText, a_text_of_81_bytes_is_refused_and_one_of_80_is_read) {
    const std::string key = "+A";
    std::string eighty = "Ctrl" + std::string(80 - 4 - key.size(), ' ') + key;
    ASSERT_EQ(eighty.size(), 80u);
    const auto parsed = parse_shortcut(eighty);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, (Codes{17, 65}));
    const auto refused = parse_shortcut(" " + eighty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), invalid_shortcut_message);
}

TEST(ShortcutText, modifier_only_looks_at_names_alone) {
    const std::pair<std::string_view, bool> cases[] = {
        {"Win+Ctrl", true}, {" win + ctrl ", true}, {"Ctrl+Shift", true}, {"Ctrl", true},
        {"Ctrl+Shift+F9", false}, {"", false}, {"Ctrl+", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_modifier_only(text), expected) << text;
}

TEST(ShortcutText, only_the_exact_spelling_win_binds_the_super_key) {
    const auto bound = plugin_shortcut("Win+Shift+D");
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(bound->modifiers, platform::shortcuts::modifier_super | platform::shortcuts::modifier_shift);
    EXPECT_EQ(bound->keysym, static_cast<std::uint32_t>('d'));
    for (const char* text : {"win+Shift+D", "Meta+Shift+D", "WIN+Shift+D"}) {
        ASSERT_TRUE(parse_shortcut(text)) << text;
        const auto refused = plugin_shortcut(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error(), invalid_shortcut_message) << text;
    }
}

TEST(ShortcutText, hotkeys_carry_the_facility_bits_and_keysyms) {
    const auto f9 = plugin_shortcut("Ctrl+Shift+F9");
    ASSERT_TRUE(f9);
    EXPECT_EQ(f9->modifiers, 8u | 512u);
    EXPECT_EQ(f9->keysym, 0xffc6u);  // XK_F9
    const auto f10 = plugin_shortcut("ctrl+shift+f10");
    ASSERT_TRUE(f10);
    EXPECT_EQ(f10->keysym, 0xffc7u);
    EXPECT_NE(*f9, *f10);
    EXPECT_EQ(*f9, *plugin_shortcut(" CTRL + SHIFT + F9 ")) << "equal texts give equal hotkeys, ids included";
    EXPECT_EQ(plugin_shortcut("Alt+Space")->keysym, 0x20u);
    EXPECT_EQ(plugin_shortcut("Alt+Space")->modifiers, 1u);
    EXPECT_EQ(plugin_shortcut("Ctrl+Escape")->keysym, 0xff1bu);
    EXPECT_EQ(plugin_shortcut("Ctrl+Backspace")->keysym, 0xff08u);
    EXPECT_EQ(plugin_shortcut("Ctrl+5")->keysym, static_cast<std::uint32_t>('5'));
    EXPECT_EQ(plugin_shortcut("Ctrl+F12").error(), wrong_key_message) << "the facility is never asked";
}

TEST(ShortcutText, a_modifier_only_binding_is_left_to_the_keyboard_observer) {
    const auto hook = shortcut_binding("Win+Alt");
    ASSERT_TRUE(hook);
    EXPECT_TRUE(std::holds_alternative<HookBinding>(*hook));
    const auto grab = shortcut_binding("Ctrl+Shift+F9");
    ASSERT_TRUE(grab);
    EXPECT_EQ(std::get<platform::shortcuts::Hotkey>(*grab), *plugin_shortcut("Ctrl+Shift+F9"));
    EXPECT_EQ(shortcut_binding("Ctrl+Shift").error(), modifier_only_message);
    EXPECT_EQ(shortcut_binding("win+Alt+K").error(), invalid_shortcut_message);
}

}  // namespace
}  // namespace shell::preferences
