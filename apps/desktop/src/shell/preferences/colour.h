#pragma once
// Colour texts of the theme and the panel colours: "#" and 3, 4, 6 or 8 hexadecimal digits (either
// case), as #rgb, #rgba, #rrggbb or #rrggbbaa. A short form repeats each digit (#f80 is #ff8800).
#include <cstdint>
#include <optional>
#include <string_view>

namespace shell::preferences {

struct HexColour {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    bool operator==(const HexColour&) const = default;
};

// Nothing for any other text: no "#", another digit count, a sign, a space.
std::optional<HexColour> parse_hex_colour(std::string_view text);

}  // namespace shell::preferences
