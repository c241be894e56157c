#pragma once
// Two small token functions of the polish checks: a crude base form of a word token, and whether a
// token is a value that a spoken self-correction may replace.
#include <string>
#include <string_view>

namespace cleanup::validation {

// The word without its "w:" prefix, with forms of be, do and have reduced to their base, else with
// one ending ing, ed or s removed from an ASCII stem of at least 3 bytes. Other tokens come out whole.
std::string lemma(std::string_view token);

// A number token, or one of the seven English weekday word tokens.
bool is_correctable(std::string_view token);

}  // namespace cleanup::validation
