#pragma once
// The character classes the dictionary's text rules share: decoding one character of UTF-8,
// word characters, alphanumerics, white space and the full lower-case mapping. A byte that does
// not begin valid UTF-8 is one character of its own that belongs to no class.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocabulary::unicode {

inline constexpr std::int32_t invalid_char = -1;

struct Char {
    std::int32_t code = invalid_char;  // the code point, or invalid_char for an ill-formed sequence
    std::size_t end = 0;               // byte offset just after it
};

// The character starting at byte `at` (< text.size()).
Char next_char(std::string_view text, std::size_t at);

// ASCII letters and digits, the underscore, Alphabetic, Nd/Nl/No, and the combining-mark and
// joiner ranges that never split a word (Hebrew and Arabic points, accents, ZWJ/ZWNJ).
bool is_word_char(std::int32_t c);
// Alphabetic or Nd/Nl/No (ASCII letters and digits included).
bool is_alphanumeric(std::int32_t c);
// Alphabetic only.
bool is_alphabetic(std::int32_t c);
// The Unicode White_Space property.
bool is_white_space(std::int32_t c);
// ASCII A-Z and the Uppercase property.
bool is_uppercase(std::int32_t c);
// ASCII a-z and the Lowercase property.
bool is_lowercase(std::int32_t c);

// The full lower-case mapping of one character on its own, as UTF-8 (an ill-formed byte maps to
// itself): how snippet phrases compare character by character. A whole text is lowered with
// lib::words::lowercase.
void append_lower(std::string& out, std::int32_t c, std::string_view raw);

// The text without Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

// True when any character of the text is alphanumeric.
bool has_alphanumeric(std::string_view text);

}  // namespace vocabulary::unicode
