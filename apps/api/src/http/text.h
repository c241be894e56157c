#pragma once
// Small text checks the frame needs on outside input: UTF-8 validity, percent-decoding of path
// segments, visible ASCII, ASCII case-insensitive comparison.
#include <string>
#include <string_view>

namespace http {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);
// "%XX" sequences become their byte; a "%" not followed by two hexadecimal digits stays as is.
std::string percent_decode(std::string_view text);
// Characters 32 to 126, and tabs.
bool visible_ascii(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace http
