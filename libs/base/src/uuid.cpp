#include "base/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace base {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the hyphenated form starting at `text`; `offset` is added to error indexes.
UuidParse parse_hyphenated(std::string_view text, std::size_t offset) {
    UuidParse out;
    Uuid id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool hyphen_due = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_due) {
            if (text[i] != '-') {
                out.error = UuidParseError::invalid_group;
                out.index = offset + i;
                return out;
            }
            continue;
        }
        const int high = hex_value(text[i]);
        const int low = i + 1 < 36 ? hex_value(text[i + 1]) : -1;
        if (high < 0 || low < 0) {
            out.error = text[i] == '-' || (i + 1 < 36 && text[i + 1] == '-') ? UuidParseError::invalid_group
                                                                             : UuidParseError::invalid_character;
            out.index = offset + (high < 0 ? i : i + 1);
            return out;
        }
        id.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        ++i;
    }
    out.uuid = id;
    return out;
}

}  // namespace

Uuid Uuid::random_v4() {
    Uuid id;
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
        // Without a working random source no identifier is safe to hand out.
        std::abort();
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

bool Uuid::is_nil() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

UuidParse parse_uuid(std::string_view text) {
    UuidParse out;
    switch (text.size()) {
        case 32: {
            Uuid id;
            for (std::size_t i = 0; i < 32; i += 2) {
                const int high = hex_value(text[i]);
                const int low = hex_value(text[i + 1]);
                if (high < 0 || low < 0) {
                    out.error = UuidParseError::invalid_character;
                    out.index = high < 0 ? i : i + 1;
                    return out;
                }
                id.bytes[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
            }
            out.uuid = id;
            return out;
        }
        case 36:
            return parse_hyphenated(text, 0);
        case 38:
            if (text.front() != '{' || text.back() != '}') {
                out.error = UuidParseError::invalid_group;
                out.index = text.front() != '{' ? 0 : 37;
                return out;
            }
            return parse_hyphenated(text.substr(1, 36), 1);
        case 45:
            if (text.substr(0, 9) != "urn:uuid:") {
                out.error = UuidParseError::invalid_group;
                out.index = 0;
                return out;
            }
            return parse_hyphenated(text.substr(9), 9);
        default:
            out.error = UuidParseError::invalid_length;
            out.index = text.size();
            return out;
    }
}

std::optional<Uuid> uuid_from_text(std::string_view text) { return parse_uuid(text).uuid; }

}  // namespace base

std::size_t std::hash<base::Uuid>::operator()(const base::Uuid& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
