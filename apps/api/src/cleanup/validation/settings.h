#pragma once
// What a mode says about checking its rewrites: the switches of its formatting that the checks
// read, and how strictly a polished span is validated.
#include <cstdint>

namespace cleanup::validation {

struct Formatting {
    bool lists = false;               // the rewrite may number list items
    bool remove_fillers = false;      // the rewrite may drop fillers
    bool self_corrections = false;    // the rewrite may resolve a correction spoken aloud
    bool spoken_punctuation = false;  // the rewrite may turn spoken punctuation phrases into marks

    bool operator==(const Formatting&) const = default;
};

enum class PolishCheck : std::uint8_t { strict, balanced, off };

}  // namespace cleanup::validation
