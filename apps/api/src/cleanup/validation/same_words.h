#pragma once
// Whether a rewrite kept exactly the spoken words and changed only what formatting may change:
// letter case, whitespace and the punctuation between words, fillers when the mode removes them,
// and spoken punctuation phrases written as their marks when the mode converts them.
#include "cleanup/validation/tokenize.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::validation {

// The words before a phrase that make it literal here. This list is the test's own: it differs from
// the cue markers of the meaning checks on purpose.
inline constexpr std::array<std::string_view, 11> SAME_WORDS_MARKERS = {
    "no", "not", "never", "word", "called", "literal", "לא", "אל", "בלי", "מילה", "המילה"};

bool same_words(std::string_view source, std::string_view polished, bool spoken_punctuation, bool remove_fillers);

// The walk alone, over texts already tokenized (the caller has checked the bounds on the texts).
bool same_token_words(const std::vector<std::string>& source_tokens, const TokenizedText& polished,
                      bool spoken_punctuation, bool remove_fillers);
// The refusals that need no tokens: a blank rewrite, a NUL, or more than 8 x source + 8192 bytes.
bool refused_before_tokens(std::string_view source, std::string_view polished);

}  // namespace cleanup::validation
