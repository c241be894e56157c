#pragma once
// Small text checks the frame needs on outside input: UTF-8 validity, percent-decoding of path
// segments, visible ASCII, ASCII case-insensitive comparison, and the pieces of a header with
// parameters (RFC 9110 tokens and quoted strings).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);
// "%XX" sequences become their byte; a "%" not followed by two hexadecimal digits stays as is.
std::string percent_decode(std::string_view text);
// Characters 32 to 126, and tabs.
bool visible_ascii(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Spaces and tabs removed from both ends.
std::string_view trim_ows(std::string_view text);
bool is_tchar(char c);
// One or more token characters.
bool is_token(std::string_view text);
// The pieces of a header value split at ";" outside quoted strings.
std::vector<std::string_view> split_parameters(std::string_view text);
// A parameter value as written (no white space around it): a token as it is, or a quoted string
// with its backslash escapes undone; nothing when it is neither.
std::optional<std::string> parameter_value(std::string_view raw);

}  // namespace http
