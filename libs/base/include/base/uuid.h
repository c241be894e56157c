#pragma once
// UUIDs: random version 4 from the system's random source, the four accepted text forms,
// and the lowercase hyphenated text that every record writes.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    auto operator<=>(const Uuid&) const = default;

    // A fresh version-4 UUID from OpenSSL's random bytes.
    static Uuid random_v4();
    // The nil UUID is all zero bytes.
    bool is_nil() const;
    // 36 lowercase characters in groups of 8-4-4-4-12.
    std::string to_string() const;
};

enum class UuidParseError {
    invalid_length,     // not 32, 36, 38 or 45 characters
    invalid_character,  // a character that is not a hexadecimal digit where one is due
    invalid_group,      // a hyphen, brace or prefix out of place
};

struct UuidParse {
    std::optional<Uuid> uuid;
    UuidParseError error = UuidParseError::invalid_length;
    std::size_t index = 0;  // where the first fault lies
};

// Simple (32 digits), hyphenated (36), braced (38) or `urn:uuid:` + hyphenated (45);
// hexadecimal digits of either case.
UuidParse parse_uuid(std::string_view text);
std::optional<Uuid> uuid_from_text(std::string_view text);

}  // namespace base

template <>
struct std::hash<base::Uuid> {
    std::size_t operator()(const base::Uuid& id) const noexcept;
};
