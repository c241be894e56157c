#pragma once
// The keyboard observer's half of the recording and cancel shortcuts made of modifiers only
// (Win+Ctrl and the like): which keys each chord needs, a tracker that sees a chord go down and
// come up, and the event word the observer's thread hands to the shortcut event thread.
#include "platform/keyboard.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::input {

inline constexpr std::uint8_t chord_went_down = 0;
inline constexpr std::uint8_t chord_came_up = 1;
inline constexpr std::uint8_t chord_no_change = 2;

// The code the tracker counts for an observed key: either Win key counts as the one Win code of a
// parsed chord.
std::uint32_t chord_code(std::uint32_t observed);

struct ChordTracker {
    std::optional<std::vector<std::uint32_t>> active;  // the chord as it was when it went down
    std::set<std::uint32_t> down;

    // chord_went_down when exactly the chord's keys are down after this key-down; chord_came_up
    // once no key of the active chord is down; chord_no_change otherwise (auto-repeats included).
    std::uint8_t update(std::uint32_t code, bool is_down, const std::vector<std::uint32_t>& chord_keys);
};

// The chords the observer watches: the codes of a modifier-only shortcut; empty for a shortcut
// with a main key (the grab reports it; watching it too would report each press twice) or one
// that does not parse.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> watched_key_lists(std::string_view recording,
                                                                                    std::string_view cancel);

// Bits 0-7: inject the mask key; 8-15: the recording chord's change; 16-23: the cancel chord's.
struct EventWord {
    bool mask = false;
    std::uint8_t recording = chord_no_change;
    std::uint8_t cancel = chord_no_change;
};
std::uint32_t encode_word(EventWord word);
EventWord decode_word(std::uint32_t word);

struct HookState {
    std::mutex mutex;
    std::vector<std::uint32_t> recording_keys;
    std::vector<std::uint32_t> cancel_keys;
    ChordTracker recording;
    ChordTracker cancel;
};

// One observed key under the state's lock: the word to send, if any. While the settings page
// captures a shortcut, every key-down asks for the mask key.
std::optional<std::uint32_t> observe_key(HookState& state, const platform::keyboard::KeyEvent& event, bool capturing);

// The periodic repair, run on the observer's own thread between two key events: with no key down,
// both trackers start afresh and an active chord is reported released (its release was missed).
// `keys_down` is what the server reports now; no key event is handled between that report and
// the reset, and the events queued meanwhile are handled after it.
std::optional<std::uint32_t> reset_idle_trackers(HookState& state, const std::vector<std::uint32_t>& keys_down);

}  // namespace shell::input
