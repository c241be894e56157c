#pragma once
// Words of a text and the character classes behind them: the two lowercase word splitters that the
// speech engine's repetition check and the vocabulary scope share, and the Unicode helpers that the
// output checks use (decoding, White_Space, Alphabetic, the numeric categories, full lowercasing).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib::words {

// The code points of a UTF-8 text. A malformed sequence becomes U+FFFD; nothing past the end is read.
std::vector<char32_t> decode(std::string_view text);
// One code point and the byte offset just past it; `at` must lie before the end.
char32_t next_code_point(std::string_view text, std::size_t& at);
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);    // Unicode White_Space
bool is_alphabetic(char32_t c);     // Unicode Alphabetic
bool is_numeric_class(char32_t c);  // general category Nd, Nl or No
// An ASCII letter or digit, an Alphabetic character, or one of Nd, Nl, No.
bool is_alphanumeric(char32_t c);

// The full Unicode lowercase mapping (root locale, final sigma included).
std::string lowercase(std::string_view text);

// Words under the variant with apostrophe: runs of alphanumerics and U+0027, lowercased.
std::vector<std::string> words_with_apostrophes(std::string_view text);
// Words without it: runs of alphanumerics only, lowercased; every apostrophe separates.
std::vector<std::string> scope_words(std::string_view text);

}  // namespace lib::words
