#include "shell/shortcut/chord.h"

#include <gtest/gtest.h>

#include <vector>

namespace shell::input {
namespace {

constexpr std::uint32_t chord_a = 17;   // Ctrl
constexpr std::uint32_t chord_b = 91;   // Win
constexpr std::uint32_t other = 256 + 38;  // a letter key as the observer names it

struct Step {
    std::uint32_t code;
    bool down;
    std::uint8_t expected;
};

void play_chord(const std::vector<Step>& steps, const char* name) {
    ChordTracker tracker;
    const std::vector<std::uint32_t> chord{chord_a, chord_b};
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(tracker.update(steps[i].code, steps[i].down, chord), steps[i].expected) << name << " step " << i;
}

TEST(ChordTracker, goes_down_with_exactly_its_keys_and_up_when_none_is_left) {
    play_chord({{chord_a, true, chord_no_change},
                {chord_b, true, chord_went_down},
                {chord_b, false, chord_no_change},
                {chord_a, false, chord_came_up}},
               "A then B, B released first");
    play_chord({{chord_b, true, chord_no_change},
                {chord_a, true, chord_went_down},
                {chord_a, true, chord_no_change},
                {chord_b, true, chord_no_change},
                {chord_a, false, chord_no_change},
                {chord_b, false, chord_came_up}},
               "repeats of a held chord");
    play_chord({{other, true, chord_no_change},
                {chord_a, true, chord_no_change},
                {chord_b, true, chord_no_change},
                {other, false, chord_no_change},
                {chord_b, false, chord_no_change},
                {chord_a, false, chord_no_change}},
               "chord pressed while a third key is held");
    play_chord({{chord_a, true, chord_no_change},
                {chord_b, true, chord_went_down},
                {other, true, chord_no_change},
                {other, false, chord_no_change},
                {chord_a, false, chord_no_change},
                {chord_b, false, chord_came_up},
                {chord_a, true, chord_no_change},
                {chord_b, true, chord_went_down}},
               "a third key after the chord neither ends it nor stops the next press");
}

TEST(ChordTracker, an_empty_chord_never_goes_down) {
    ChordTracker tracker;
    EXPECT_EQ(tracker.update(chord_a, true, {}), chord_no_change);
    EXPECT_EQ(tracker.update(chord_a, false, {}), chord_no_change);
}

TEST(ChordTracker, either_win_key_counts_as_the_chord_s_win) {
    EXPECT_EQ(chord_code(platform::keyboard::code_super_right), 91u);
    EXPECT_EQ(chord_code(platform::keyboard::code_super_left), 91u);
    EXPECT_EQ(chord_code(platform::keyboard::code_control), 17u);
    HookState state;
    state.recording_keys = {17, 91};
    EXPECT_FALSE(observe_key(state, {platform::keyboard::code_control, true}, false));
    const auto down = observe_key(state, {platform::keyboard::code_super_right, true}, false);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, encode_word({true, chord_went_down, chord_no_change}));
}

TEST(ChordTracker, only_modifier_only_shortcuts_are_watched) {
    auto [recording, cancel] = watched_key_lists("Win+Ctrl", "Ctrl+Shift+F10");
    EXPECT_EQ(recording, (std::vector<std::uint32_t>{91, 17}));
    EXPECT_TRUE(cancel.empty()) << "a shortcut with a main key belongs to the grab";
    std::tie(recording, cancel) = watched_key_lists(std::string(81, 'W'), "");
    EXPECT_TRUE(recording.empty());
    EXPECT_TRUE(cancel.empty());
    std::tie(recording, cancel) = watched_key_lists("Ctrl+Shift", "Alt+Win");
    EXPECT_TRUE(recording.empty()) << "a modifier-only text without Win does not parse";
    EXPECT_EQ(cancel, (std::vector<std::uint32_t>{18, 91}));
}

TEST(EventWord, packs_mask_and_both_changes) {
    EXPECT_EQ(encode_word({true, chord_went_down, chord_no_change}), 0x020001u);
    EXPECT_EQ(encode_word({false, chord_came_up, chord_came_up}), 0x010100u);
    const auto word = decode_word(0x000201u);
    EXPECT_TRUE(word.mask);
    EXPECT_EQ(word.recording, chord_no_change);
    EXPECT_EQ(word.cancel, chord_went_down);
}

TEST(HookWords, a_chord_sends_one_press_with_the_mask_and_one_release_without) {
    HookState state;
    state.recording_keys = {17, 91};
    std::vector<std::uint32_t> words;
    const auto play = [&](std::uint32_t code, bool down, bool capturing = false) {
        if (auto word = observe_key(state, {code, down}, capturing)) words.push_back(*word);
    };
    play(17, true);
    play(91, true);
    play(91, true);  // auto-repeat
    play(91, false);
    play(17, false);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{encode_word({true, chord_went_down, chord_no_change}),
                                                 encode_word({false, chord_came_up, chord_no_change})}));
}

TEST(HookWords, while_capturing_every_key_down_asks_for_the_mask_only) {
    HookState state;
    state.recording_keys = {17, 91};
    std::vector<std::uint32_t> words;
    for (auto [code, down] : std::vector<std::pair<std::uint32_t, bool>>{{other, true}, {other, false}, {16, true}})
        if (auto word = observe_key(state, {code, down}, true)) words.push_back(*word);
    const auto mask_only = encode_word({true, chord_no_change, chord_no_change});
    EXPECT_EQ(words, (std::vector<std::uint32_t>{mask_only, mask_only}));
}

TEST(HookWords, an_idle_keyboard_reports_a_missed_release_once) {
    HookState state;
    state.recording_keys = {17, 91};
    state.cancel_keys = {18, 91};
    (void)observe_key(state, {17, true}, false);
    ASSERT_TRUE(observe_key(state, {91, true}, false));
    // The releases were never seen.
    std::vector<std::uint32_t> held{17};
    EXPECT_FALSE(reset_idle_trackers(state, held)) << "a key still down: no repair";
    held.clear();
    const auto word = reset_idle_trackers(state, held);
    ASSERT_TRUE(word);
    EXPECT_EQ(*word, encode_word({false, chord_came_up, chord_no_change}));
    EXPECT_FALSE(reset_idle_trackers(state, held));
    // The next press works again.
    EXPECT_FALSE(observe_key(state, {17, true}, false));
    EXPECT_EQ(observe_key(state, {91, true}, false), encode_word({true, chord_went_down, chord_no_change}));
}

}  // namespace
}  // namespace shell::input
