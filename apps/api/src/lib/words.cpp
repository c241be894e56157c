#include "lib/words.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace lib::words {
namespace {

template <class IsWordCharacter>
std::vector<std::string> split(std::string_view text, IsWordCharacter is_word_character) {
    std::vector<std::string> words;
    std::size_t at = 0, piece = 0;
    auto close = [&](std::size_t end) {
        if (end > piece) words.push_back(lowercase(text.substr(piece, end - piece)));
    };
    while (at < text.size()) {
        const std::size_t here = at;
        if (!is_word_character(next_code_point(text, at))) {
            close(here);
            piece = at;
        }
    }
    close(text.size());
    return words;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, static_cast<std::int32_t>(text.size()), c);
    at = static_cast<std::size_t>(i);
    return static_cast<char32_t>(c);
}

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) out.push_back(next_code_point(text, at));
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric_class(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric_class(c); }

std::string lowercase(std::string_view text) {
    bool ascii = true;
    for (const char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
        return out;
    }
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::vector<std::string> words_with_apostrophes(std::string_view text) {
    return split(text, [](char32_t c) { return c == U'\'' || is_alphanumeric(c); });
}

std::vector<std::string> scope_words(std::string_view text) { return split(text, is_alphanumeric); }

}  // namespace lib::words
