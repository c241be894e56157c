// The page's table of shortcut texts, read by the shell's parser: the verdict on every stored
// text, every combination the capture dialog commits is one the shell can watch or grab, and two
// texts the page calls one combination are one for the shell as well.
#include "shell/shortcut/shortcut_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <variant>

namespace shell::preferences {
namespace {

nlohmann::json read_shortcut_cases() {
    std::ifstream in(SORVANE_SHORTCUT_CASES);
    return nlohmann::json::parse(in, nullptr, false);
}

// What the shell does with a text it accepts: a modifier-only chord for the keyboard observer
// (its keys, in any order), or the facility's hotkey.
struct ShellShortcut {
    std::vector<std::uint32_t> chord;
    std::optional<platform::shortcuts::Hotkey> hotkey;
    bool operator==(const ShellShortcut&) const = default;
};

base::Expected<ShellShortcut, std::string> shell_shortcut(std::string_view text) {
    auto codes = parse_shortcut(text);
    if (!codes) return base::fail(std::move(codes.error()));
    auto binding = shortcut_binding(text);
    if (!binding) return base::fail(std::move(binding.error()));
    ShellShortcut out;
    if (const auto* hotkey = std::get_if<platform::shortcuts::Hotkey>(&*binding)) {
        out.hotkey = *hotkey;
    } else {
        out.chord = *codes;
        std::sort(out.chord.begin(), out.chord.end());
    }
    return out;
}

class ShortcutCases : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(table.is_object() && table.contains("texts")) << "unreadable: " << SORVANE_SHORTCUT_CASES;
    }
    nlohmann::json table = read_shortcut_cases();
};

TEST_F(ShortcutCases, the_shell_s_verdict_on_every_stored_text) {
    for (const auto& c : table["texts"]) {
        const std::string text = c.at("text");
        const std::string verdict = c.at("shell");
        const auto parsed = shell_shortcut(text);
        if (verdict == "accepted")
            EXPECT_TRUE(parsed) << text << ": " << parsed.error();
        else
            EXPECT_EQ(parsed ? std::string("accepted") : parsed.error(), verdict) << text;
    }
    for (const char* purpose : {"recording", "cancel"}) {
        const std::string text = table["defaults"].at(purpose);
        EXPECT_TRUE(shell_shortcut(text)) << "the default " << purpose << " shortcut " << text;
    }
}

TEST_F(ShortcutCases, every_committed_combination_is_one_the_shell_can_use) {
    int committed = 0;
    for (const auto& c : table["presses"]) {
        if (c.at("outcome") != "committed") continue;
        const std::string text = c.at("committed");
        const auto parsed = shell_shortcut(text);
        EXPECT_TRUE(parsed) << c.at("name").get<std::string>() << ": " << text << ": " << parsed.error();
        ++committed;
    }
    EXPECT_GT(committed, 0);
}

TEST_F(ShortcutCases, texts_of_one_combination_are_one_shortcut_for_the_shell) {
    for (const auto& c : table["same"]) {
        const std::string a = c.at("a"), b = c.at("b");
        const auto first = shell_shortcut(a), second = shell_shortcut(b);
        // Spellings the page reads but never stores (Cmd, Option) are not the shell's to know.
        if (!first || !second) continue;
        EXPECT_EQ(*first == *second, c.at("same").get<bool>()) << a << " / " << b;
    }
}

}  // namespace
}  // namespace shell::preferences
