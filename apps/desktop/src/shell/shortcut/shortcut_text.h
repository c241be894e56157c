#pragma once
// Shortcut texts such as "Ctrl+Shift+F9": the one parser every caller uses, the test that tells a
// modifier-only chord (watched by the keyboard observer) from one with a main key (grabbed through
// the global-shortcut facility), and the conversion into the facility's hotkey.
#include "base/result.h"
#include "platform/global_shortcuts.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell::preferences {

inline constexpr std::uint32_t key_shift = 16;
inline constexpr std::uint32_t key_control = 17;
inline constexpr std::uint32_t key_alt = 18;
inline constexpr std::uint32_t key_win = 91;

inline constexpr std::string_view invalid_shortcut_message = "Invalid shortcut.";
inline constexpr std::string_view need_modifier_message = "Use at least one modifier key.";
inline constexpr std::string_view wrong_modifier_message = "Use Ctrl, Alt, Shift or Win modifiers.";
inline constexpr std::string_view duplicate_modifier_message = "Duplicate modifier.";
inline constexpr std::string_view wrong_key_message =
    "Use a letter, digit, function key (except F12), Space, Escape or Backspace.";
inline constexpr std::string_view modifier_only_message = "Modifier-only shortcuts must include Win and another modifier.";

// The key codes the text names: the modifiers as written, then the main key when there is one
// (letters and digits their character code, F1..F24 111 + n, Space 32, Escape 27, Backspace 8).
base::Expected<std::vector<std::uint32_t>, std::string> parse_shortcut(std::string_view text);

// Every "+"-separated part, trimmed and upper-cased, is a modifier name. No length or count rule.
bool is_modifier_only(std::string_view text);

// A modifier-only chord is left to the keyboard observer; it carries nothing.
struct HookBinding {
    bool operator==(const HookBinding&) const = default;
};
using ShortcutBinding = std::variant<HookBinding, platform::shortcuts::Hotkey>;

base::Expected<ShortcutBinding, std::string> shortcut_binding(std::string_view text);

// The facility's hotkey for the text. Only the exact spelling "Win" becomes the Super key: the
// facility's own parser knows SUPER, CMD and COMMAND but neither WIN nor META.
base::Expected<platform::shortcuts::Hotkey, std::string> plugin_shortcut(std::string_view text);

// The facility's modifier bits of a list of key codes (other codes add nothing).
std::uint32_t modifier_bits(const std::vector<std::uint32_t>& codes);

}  // namespace shell::preferences
