#include "vocabulary/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace vocabulary::unicode {
namespace {

bool in_number_category(std::int32_t c) {
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

struct Range {
    std::int32_t first;
    std::int32_t last;
};

// Marks and joiners that stay inside a word although they are not Alphabetic.
constexpr std::array<Range, 14> joining_ranges = {{
    {0x0300, 0x036F}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200C, 0x200D}, {0x203F, 0x2040}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
}};

bool ascii_alnum(std::int32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Char next_char(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return {byte, at + 1};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto offset = static_cast<std::int32_t>(at);
    const auto length = static_cast<std::int32_t>(text.size());
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return {invalid_char, at + 1};  // one ill-formed byte at a time
    return {c, static_cast<std::size_t>(offset)};
}

bool is_alphabetic(std::int32_t c) {
    if (c < 0) return false;
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool is_alphanumeric(std::int32_t c) {
    if (c < 0) return false;
    if (c < 0x80) return ascii_alnum(c);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || in_number_category(c);
}

bool is_word_char(std::int32_t c) {
    if (c < 0) return false;
    if (c < 0x80) return ascii_alnum(c) || c == '_';
    if (is_alphanumeric(c)) return true;
    return std::any_of(joining_ranges.begin(), joining_ranges.end(),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool is_white_space(std::int32_t c) {
    if (c < 0) return false;
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(c);
}

bool is_uppercase(std::int32_t c) {
    if (c < 0) return false;
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}

bool is_lowercase(std::int32_t c) {
    if (c < 0) return false;
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(c, UCHAR_LOWERCASE);
}

void append_lower(std::string& out, std::int32_t c, std::string_view raw) {
    if (c < 0) {
        out += raw;
        return;
    }
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    UChar source[2];
    std::int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t lowered_length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status)) {
        out += raw;
        return;
    }
    std::int32_t at = 0;
    while (at < lowered_length) {
        UChar32 unit;
        U16_NEXT(lowered, at, lowered_length, unit);
        char bytes[4];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(bytes), n, unit);
        out.append(bytes, static_cast<std::size_t>(n));
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Char ch = next_char(text, start);
        if (!is_white_space(ch.code)) break;
        start = ch.end;
    }
    // From the back: find the end of the last character that is not white space.
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        const Char ch = next_char(text, at);
        if (!is_white_space(ch.code)) end = ch.end;
        at = ch.end;
    }
    return text.substr(start, end - start);
}

bool has_alphanumeric(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Char ch = next_char(text, at);
        if (is_alphanumeric(ch.code)) return true;
        at = ch.end;
    }
    return false;
}

}  // namespace vocabulary::unicode
