#include "shell/preferences/colour.h"

#include <array>

namespace shell::preferences {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::optional<HexColour> parse_hex_colour(std::string_view text) {
    if (text.empty() || text.front() != '#') return std::nullopt;
    const std::string_view digits = text.substr(1);
    const std::size_t count = digits.size();
    if (count != 3 && count != 4 && count != 6 && count != 8) return std::nullopt;
    const bool short_form = count <= 4;
    const std::size_t channels = short_form ? count : count / 2;
    std::array<std::uint8_t, 4> values{0, 0, 0, 255};
    for (std::size_t i = 0; i < channels; ++i) {
        if (short_form) {
            const auto digit = hex_digit(digits[i]);
            if (!digit) return std::nullopt;
            values[i] = static_cast<std::uint8_t>(*digit * 17);
        } else {
            const auto high = hex_digit(digits[2 * i]);
            const auto low = hex_digit(digits[2 * i + 1]);
            if (!high || !low) return std::nullopt;
            values[i] = static_cast<std::uint8_t>(*high * 16 + *low);
        }
    }
    return HexColour{values[0], values[1], values[2], values[3]};
}

}  // namespace shell::preferences
