#include "shell/shortcut/chord.h"

#include "shell/shortcut/shortcut_text.h"

#include <algorithm>

namespace shell::input {

std::uint32_t chord_code(std::uint32_t observed) {
    return observed == platform::keyboard::code_super_right ? platform::keyboard::code_super_left : observed;
}

std::uint8_t ChordTracker::update(std::uint32_t code, bool is_down, const std::vector<std::uint32_t>& chord_keys) {
    if (is_down) {
        if (!down.insert(code).second) return chord_no_change;  // auto-repeat
    } else {
        down.erase(code);
    }
    if (!active) {
        if (!is_down || chord_keys.empty() || down.size() != chord_keys.size()) return chord_no_change;
        for (auto key : chord_keys)
            if (!down.count(key)) return chord_no_change;
        active = chord_keys;
        return chord_went_down;
    }
    for (auto key : *active)
        if (down.count(key)) return chord_no_change;
    active.reset();
    return chord_came_up;
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> watched_key_lists(std::string_view recording,
                                                                                    std::string_view cancel) {
    const auto watched = [](std::string_view text) -> std::vector<std::uint32_t> {
        if (!preferences::is_modifier_only(text)) return {};
        auto codes = preferences::parse_shortcut(text);
        return codes ? std::move(*codes) : std::vector<std::uint32_t>{};
    };
    return {watched(recording), watched(cancel)};
}

std::uint32_t encode_word(EventWord word) {
    return static_cast<std::uint32_t>(word.mask ? 1 : 0) | static_cast<std::uint32_t>(word.recording) << 8 |
           static_cast<std::uint32_t>(word.cancel) << 16;
}

EventWord decode_word(std::uint32_t word) {
    return {(word & 0xff) == 1, static_cast<std::uint8_t>((word >> 8) & 0xff),
            static_cast<std::uint8_t>((word >> 16) & 0xff)};
}

std::optional<std::uint32_t> observe_key(HookState& state, const platform::keyboard::KeyEvent& event, bool capturing) {
    std::lock_guard lock(state.mutex);
    const auto code = chord_code(event.code);
    const auto r = state.recording.update(code, event.down, state.recording_keys);
    const auto c = state.cancel.update(code, event.down, state.cancel_keys);
    const bool changed = r != chord_no_change || c != chord_no_change;
    if (r == chord_went_down || c == chord_went_down) return encode_word({true, r, c});
    if (event.down) {
        if (changed || capturing) return encode_word({capturing, r, c});
        return std::nullopt;
    }
    if (changed) return encode_word({false, r, c});
    return std::nullopt;
}

std::optional<std::uint32_t> reset_idle_trackers(HookState& state, const std::vector<std::uint32_t>& keys_down) {
    if (!keys_down.empty()) return std::nullopt;
    std::lock_guard lock(state.mutex);
    const bool recording = state.recording.active.has_value();
    const bool cancel = state.cancel.active.has_value();
    state.recording = {};
    state.cancel = {};
    if (!recording && !cancel) return std::nullopt;
    return encode_word({false, recording ? chord_came_up : chord_no_change, cancel ? chord_came_up : chord_no_change});
}

}  // namespace shell::input
