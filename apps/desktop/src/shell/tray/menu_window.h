#pragma once
// Where the tray menu window opens: next to the pointer at the right-button press, inside the work
// area of the monitor it was on, turned left or upwards where it would cross an edge.
#include "base/result.h"
#include "platform/shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::tray {

inline constexpr std::string_view invalid_menu_size_message = "Invalid menu size.";
inline constexpr std::string_view menu_window_unavailable_message = "Tray menu window unavailable.";
inline constexpr std::string_view no_anchor_message = "The tray menu has no anchor.";
inline constexpr std::string_view menu_not_sized_message = "The tray menu could not be sized.";
inline constexpr std::string_view menu_not_placed_message = "The tray menu could not be placed.";

// The press position and its monitor's scale and work area, in physical pixels.
struct MenuAnchor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1.0;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const MenuAnchor&) const = default;
};

struct MenuPlacement {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const MenuPlacement&) const = default;
};

// Rounded and saturated to the signed 32-bit range; NaN gives 0.
std::int32_t saturate_pixels(double value);

// The anchor for a press at (x, y) on `monitor`; none without a monitor.
std::optional<MenuAnchor> anchor_at(double x, double y, const std::optional<platform::shell::Monitor>& monitor);

// Both sizes finite and above zero.
bool valid_menu_size(double width, double height);

// The window's physical frame for a page that measured `width` × `height` CSS pixels.
MenuPlacement place_menu(const MenuAnchor& anchor, double width, double height);

// The side of the square tray icon for the primary monitor's scale: 16 × scale, 16 to 64.
std::uint32_t icon_size_for(std::optional<double> scale);

}  // namespace shell::tray
