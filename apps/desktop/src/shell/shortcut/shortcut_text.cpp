#include "shell/shortcut/shortcut_text.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace shell::preferences {
namespace {

namespace hk = platform::shortcuts;

std::string shortcut_text_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view shortcut_text_trim(std::string_view part) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!part.empty() && blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && blank(part.back())) part.remove_suffix(1);
    return part;
}

// Split at every "+", each part trimmed; empty parts stay.
std::vector<std::string_view> shortcut_text_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        parts.push_back(shortcut_text_trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
        if (plus == std::string_view::npos) return parts;
        start = plus + 1;
    }
}

std::optional<std::uint32_t> shortcut_modifier_code(std::string_view name) {
    if (name == "CTRL" || name == "CONTROL") return key_control;
    if (name == "ALT") return key_alt;
    if (name == "SHIFT") return key_shift;
    if (name == "WIN" || name == "META" || name == "SUPER") return key_win;
    return std::nullopt;
}

// The decimal number of an "F" key, 1..24 except 12.
std::optional<std::uint32_t> shortcut_function_number(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name.front() != 'F') return std::nullopt;
    std::uint32_t n = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (name[1] == '0' || n < 1 || n > 24 || n == 12) return std::nullopt;
    return n;
}

std::optional<std::uint32_t> shortcut_key_code(std::string_view name) {
    if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9')))
        return static_cast<std::uint32_t>(name[0]);
    if (auto n = shortcut_function_number(name)) return 111 + *n;
    if (name == "SPACE") return 32;
    if (name == "ESCAPE") return 27;
    if (name == "BACKSPACE") return 8;
    return std::nullopt;
}

// The facility's own reading of a shortcut text: it knows more modifier spellings than the
// preferences' parser, but not WIN or META, and its key is an X keysym.
std::optional<hk::Hotkey> facility_parse(std::string_view text) {
    const auto upper = shortcut_text_upper(text);
    const auto parts = shortcut_text_parts(upper);
    if (parts.size() < 2) return std::nullopt;
    hk::Hotkey hotkey;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto name = parts[i];
        if (name == "ALT" || name == "OPTION")
            hotkey.modifiers |= hk::modifier_alt;
        else if (name == "CTRL" || name == "CONTROL" || name == "COMMANDORCONTROL" || name == "COMMANDORCTRL" ||
                 name == "CMDORCTRL" || name == "CMDORCONTROL")
            hotkey.modifiers |= hk::modifier_control;
        else if (name == "SHIFT")
            hotkey.modifiers |= hk::modifier_shift;
        else if (name == "SUPER" || name == "CMD" || name == "COMMAND")
            hotkey.modifiers |= hk::modifier_super;
        else
            return std::nullopt;
    }
    const auto key = parts.back();
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z')
        hotkey.keysym = static_cast<std::uint32_t>(key[0] - 'A' + 'a');  // XK_a..XK_z
    else if (key.size() == 1 && key[0] >= '0' && key[0] <= '9')
        hotkey.keysym = static_cast<std::uint32_t>(key[0]);  // XK_0..XK_9
    else if (auto n = shortcut_function_number(key))
        hotkey.keysym = 0xffbe + (*n - 1);  // XK_F1..XK_F24
    else if (key == "SPACE")
        hotkey.keysym = 0x20;
    else if (key == "ESCAPE")
        hotkey.keysym = 0xff1b;
    else if (key == "BACKSPACE")
        hotkey.keysym = 0xff08;
    else
        return std::nullopt;
    // Equal modifier sets and keys give equal ids, and different ones different ids.
    hotkey.id = (hotkey.modifiers << 16) | (hotkey.keysym & 0xffff);
    return hotkey;
}

}  // namespace

base::Expected<std::vector<std::uint32_t>, std::string> parse_shortcut(std::string_view text) {
    if (text.size() >= 81) return base::fail(std::string(invalid_shortcut_message));
    const auto upper = shortcut_text_upper(text);
    const auto parts = shortcut_text_parts(upper);
    if (parts.size() < 2) return base::fail(std::string(need_modifier_message));
    const bool modifier_only =
        std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return shortcut_modifier_code(p).has_value(); });
    const std::size_t modifier_count = modifier_only ? parts.size() : parts.size() - 1;
    std::vector<std::uint32_t> codes;
    for (std::size_t i = 0; i < modifier_count; ++i) {
        const auto code = shortcut_modifier_code(parts[i]);
        if (!code) return base::fail(std::string(wrong_modifier_message));
        if (std::find(codes.begin(), codes.end(), *code) != codes.end())
            return base::fail(std::string(duplicate_modifier_message));
        codes.push_back(*code);
    }
    if (!modifier_only) {
        const auto key = shortcut_key_code(parts.back());
        if (!key) return base::fail(std::string(wrong_key_message));
        codes.push_back(*key);
    } else if (std::find(codes.begin(), codes.end(), key_win) == codes.end()) {
        return base::fail(std::string(modifier_only_message));
    }
    return codes;
}

bool is_modifier_only(std::string_view text) {
    const auto upper = shortcut_text_upper(text);
    const auto parts = shortcut_text_parts(upper);
    return std::all_of(parts.begin(), parts.end(),
                       [](std::string_view p) { return shortcut_modifier_code(p).has_value(); });
}

base::Expected<ShortcutBinding, std::string> shortcut_binding(std::string_view text) {
    if (is_modifier_only(text)) {
        if (auto parsed = parse_shortcut(text); !parsed) return base::fail(std::move(parsed.error()));
        return ShortcutBinding{HookBinding{}};
    }
    auto hotkey = plugin_shortcut(text);
    if (!hotkey) return base::fail(std::move(hotkey.error()));
    return ShortcutBinding{*hotkey};
}

base::Expected<hk::Hotkey, std::string> plugin_shortcut(std::string_view text) {
    if (auto parsed = parse_shortcut(text); !parsed) return base::fail(std::move(parsed.error()));
    std::string respelled;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 3) == "Win") {
            respelled += "Super";
            i += 3;
        } else {
            respelled += text[i++];
        }
    }
    auto hotkey = facility_parse(respelled);
    if (!hotkey) return base::fail(std::string(invalid_shortcut_message));
    return *hotkey;
}

std::uint32_t modifier_bits(const std::vector<std::uint32_t>& codes) {
    std::uint32_t bits = 0;
    for (auto code : codes) {
        if (code == key_shift) bits |= hk::modifier_shift;
        if (code == key_control) bits |= hk::modifier_control;
        if (code == key_alt) bits |= hk::modifier_alt;
        if (code == key_win) bits |= hk::modifier_super;
    }
    return bits;
}

}  // namespace shell::preferences
