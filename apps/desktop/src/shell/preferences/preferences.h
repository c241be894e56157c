#pragma once
// The desktop preferences (`State/shell-preferences.json`): the recording shortcuts, how text is
// delivered, and the overlay panel's visibility, placement, size and colours; and the page's
// colour theme, which the overlay panel and the tray menu follow.
#include "base/result.h"
#include "json_records/descriptor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>


namespace shell::preferences {

struct PanelColors {
    std::string background;
    std::string wave;
    bool operator==(const PanelColors&) const = default;
};

struct Preferences {
    std::string recording = "Ctrl+Shift+F9";
    std::string cancel = "Ctrl+Shift+F10";
    bool toggle = false;
    std::string paste_into = "stop";  // "start" or "stop"
    bool preserve_clipboard = false;
    bool private_clipboard = false;
    std::string visibility = "recording";  // "recording", "always" or "off"
    std::string placement = "bottom";      // "remembered", "bottom" or "top"
    std::optional<std::pair<std::int32_t, std::int32_t>> position;  // the panel's outer top-left
    double scale = 1.0;                                             // 0.75 to 2.5
    bool reduced_motion = false;
    std::uint64_t completion_hold_ms = 1200;
    bool auto_dismiss = true;
    std::optional<PanelColors> panel_colors;
    bool operator==(const Preferences&) const = default;

    // The first rule the record breaks: "Invalid desktop preferences." or the shortcut parser's text.
    base::Expected<void, std::string> validate() const;
};

inline constexpr std::string_view invalid_preferences_message = "Invalid desktop preferences.";
inline constexpr std::string_view cannot_read_preferences_message = "Cannot read desktop preferences.";

// The record of a fresh installation.
Preferences default_preferences();

// "#" and exactly six hexadecimal digits of either case.
bool is_panel_colour(std::string_view text);
// "#" and 3, 4, 6 or 8 hexadecimal digits of either case.
bool is_theme_colour(std::string_view text);

// The start-up read of `State/shell-preferences.json` under the data root; without that file the
// older `shortcuts.json` and `overlay.json` are carried over (they are never written). A stored
// file that does not read or pass the rules is moved aside as `<name>.corrupt` and the defaults
// apply, so one bad file never stops every start; a file that cannot be read still stops it with
// "Cannot read desktop preferences.". `log` hears what was set aside. Blocking.
base::Expected<Preferences, std::string> load_preferences(const std::filesystem::path& root,
                                                          const std::function<void(std::string_view)>& log = {});

// The preferences file under the data root.
std::filesystem::path preferences_path(const std::filesystem::path& root);

// The page's theme as the overlay panel and the tray menu paint it; `window` is the main window's
// colour. Colour texts are "#" and 3, 4, 6 or 8 hexadecimal digits once the theme command took them.
struct OverlayTheme {
    std::string kind;  // "light" or "dark"
    std::string bg;
    std::string border;
    std::string text;
    std::string text_muted;
    std::string accent;
    std::string accent_text;
    std::string surface;
    std::string danger;
    std::optional<std::string> window;
    bool operator==(const OverlayTheme&) const = default;
};

}  // namespace shell::preferences

template <>
inline constexpr auto json_records::record_fields<shell::preferences::PanelColors> =
    json_records::record<shell::preferences::PanelColors>(
        "PanelColors", json_records::field("background", &shell::preferences::PanelColors::background),
        json_records::field("wave", &shell::preferences::PanelColors::wave));

template <>
inline constexpr auto json_records::record_fields<shell::preferences::Preferences> =
    json_records::record<shell::preferences::Preferences>(
        "Preferences",
        json_records::defaulted("recording", &shell::preferences::Preferences::recording, "Ctrl+Shift+F9"),
        json_records::defaulted("cancel", &shell::preferences::Preferences::cancel, "Ctrl+Shift+F10"),
        json_records::defaulted("toggle", &shell::preferences::Preferences::toggle, false),
        json_records::defaulted("paste_into", &shell::preferences::Preferences::paste_into, "stop"),
        json_records::defaulted("preserve_clipboard", &shell::preferences::Preferences::preserve_clipboard, false),
        json_records::defaulted("private_clipboard", &shell::preferences::Preferences::private_clipboard, false),
        json_records::defaulted("visibility", &shell::preferences::Preferences::visibility, "recording"),
        json_records::defaulted("placement", &shell::preferences::Preferences::placement, "bottom"),
        json_records::defaulted("position", &shell::preferences::Preferences::position, std::nullopt),
        json_records::defaulted("scale", &shell::preferences::Preferences::scale, 1.0),
        json_records::defaulted("reduced_motion", &shell::preferences::Preferences::reduced_motion, false),
        json_records::defaulted("completion_hold_ms", &shell::preferences::Preferences::completion_hold_ms,
                                std::uint64_t{1200}),
        json_records::defaulted("auto_dismiss", &shell::preferences::Preferences::auto_dismiss, true),
        json_records::defaulted("panel_colors", &shell::preferences::Preferences::panel_colors, std::nullopt));

template <>
inline constexpr auto json_records::record_fields<shell::preferences::OverlayTheme> =
    json_records::record<shell::preferences::OverlayTheme>(
        "OverlayTheme", json_records::field("kind", &shell::preferences::OverlayTheme::kind),
        json_records::field("bg", &shell::preferences::OverlayTheme::bg),
        json_records::field("border", &shell::preferences::OverlayTheme::border),
        json_records::field("text", &shell::preferences::OverlayTheme::text),
        json_records::field("text_muted", &shell::preferences::OverlayTheme::text_muted),
        json_records::field("accent", &shell::preferences::OverlayTheme::accent),
        json_records::field("accent_text", &shell::preferences::OverlayTheme::accent_text),
        json_records::field("surface", &shell::preferences::OverlayTheme::surface),
        json_records::field("danger", &shell::preferences::OverlayTheme::danger),
        // The array form may leave the last element off; the written form leaves it out when absent.
        json_records::defaulted("window", &shell::preferences::OverlayTheme::window, std::nullopt).omit_none());
