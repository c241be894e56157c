#pragma once
// The desktop preferences (`State/shell-preferences.json`): the recording shortcuts, how text is
// delivered, and the overlay panel's visibility, placement, size and colours; and the page's
// colour theme, which the overlay panel and the tray menu follow.
#include "json_records/descriptor.h"

#include <cstdint>
#include <optional>
#include <string>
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
};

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
        // The array form may leave the last element off.
        json_records::defaulted("window", &shell::preferences::OverlayTheme::window, std::nullopt));
