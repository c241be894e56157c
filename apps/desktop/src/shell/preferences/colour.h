#pragma once
// Colour texts of the preferences and the theme: "#" and 3, 4, 6 or 8 hexadecimal digits.
#include "platform/shell.h"

#include <optional>
#include <string_view>

namespace shell::preferences {

// Red, green and blue of #rgb, #rgba, #rrggbb or #rrggbbaa (either case), with alpha 255: an alpha
// part is not read. None for any other text.
std::optional<platform::shell::Color> parse_hex_colour(std::string_view text);

}  // namespace shell::preferences
