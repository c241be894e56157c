#include "shell/preferences/colour.h"

#include <cstdint>

namespace shell::preferences {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::optional<platform::shell::Color> parse_hex_colour(std::string_view text) {
    if (text.empty() || text.front() != '#') return std::nullopt;
    const auto digits = text.substr(1);
    if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
    std::uint8_t values[8] = {};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const auto digit = hex_digit(digits[i]);
        if (!digit) return std::nullopt;
        values[i] = *digit;
    }
    platform::shell::Color colour;
    if (digits.size() <= 4) {
        colour.red = static_cast<std::uint8_t>(values[0] * 17);
        colour.green = static_cast<std::uint8_t>(values[1] * 17);
        colour.blue = static_cast<std::uint8_t>(values[2] * 17);
    } else {
        colour.red = static_cast<std::uint8_t>(values[0] * 16 + values[1]);
        colour.green = static_cast<std::uint8_t>(values[2] * 16 + values[3]);
        colour.blue = static_cast<std::uint8_t>(values[4] * 16 + values[5]);
    }
    colour.alpha = 255;
    return colour;
}

}  // namespace shell::preferences
