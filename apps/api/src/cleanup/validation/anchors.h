#pragma once
// Protected anchors of a comparison list: the entries a rewrite may not change, drop, add or
// reorder (numbers, amounts, symbols, addresses, number and currency words, days and times, words
// written with combining marks or Hebrew points, and by mode fillers and negation or hedging words).
#include "cleanup/validation/comparison.h"

namespace cleanup::validation {

// Entry i is judged together with entry i - 1.
bool is_anchor(const ComparisonList& list, std::size_t i, const Formatting& formatting, bool strict);
ComparisonList anchors(const ComparisonList& list, const Formatting& formatting, bool strict);

}  // namespace cleanup::validation
