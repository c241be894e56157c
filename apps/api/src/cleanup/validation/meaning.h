#pragma once
// The meaning checks that follow the anchor step: every negation of the source still there and
// attached to the same words, spoken punctuation phrases either kept as words or written as their
// mark in their place, the content words a rewrite must be grounded in, and who is speaking.
#include "cleanup/validation/comparison.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::validation {

// Words that make a following spoken punctuation phrase literal ("the word comma", "not comma").
inline constexpr std::array<std::string_view, 5> CUE_MARKER_WORDS = {"word", "called", "literal", "מילה", "המילה"};

inline constexpr std::array<std::string_view, 10> GROUNDING_STOP_WORDS = {
    "a", "an", "is", "to", "of", "the", "are", "was", "and", "were"};

// A negation word with the lemmas of the (up to) N entries after it, articles and "to" skipped.
struct NegationOccurrence {
    std::string word;
    std::vector<std::string> scope;

    bool operator==(const NegationOccurrence&) const = default;
};
std::vector<NegationOccurrence> negation_occurrences(const ComparisonList& list, std::size_t window);

bool negation_balanced(const ComparisonList& source, const ComparisonList& polished);
bool negation_strict(const ComparisonList& source, const ComparisonList& polished);

// On the raw token lists, not the comparison lists.
bool cue_window_check(const std::vector<std::string>& source_tokens, const TokenizedText& polished,
                      bool spoken_punctuation);

// The lemmas of the word entries that are not grounding stop words, in order, repetitions kept.
std::vector<std::string> grounding_lemmas(const ComparisonList& list);

// Some entry is the word "i" or "אני".
bool has_first_person(const ComparisonList& list);

}  // namespace cleanup::validation
