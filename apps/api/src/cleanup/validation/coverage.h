#pragma once
// Whether a final text still covers the content words of the span it came from: overall, and
// sentence by sentence for the long sentences. Function words, fillers, spoken punctuation words,
// numbers and symbols are ignored here (the anchor check guards the values).
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace cleanup::validation::coverage {

// 132 English words, one space apart.
inline constexpr std::string_view STOP_WORDS =
    "an the and or but if so of to in on at by for with from as is are was were be been being am me my we us our "
    "you your he him his she her it its they them their this that these those there here what which who whom how "
    "why when where do does did done have has had having will would can could should shall may might must not no "
    "just like um uh uhm hmm yeah okay ok oh well also then than too very really actually basically kind sort know "
    "mean thing things stuff gonna wanna gotta get got one some any all about into out up down over again more most "
    "much many i'm it's that's there's let's i've i'll i'd you're we're they're";

using SentenceSet = std::unordered_set<std::string>;

// One set of distinct content words per sentence; never an empty list.
std::vector<SentenceSet> content_words(std::string_view text);

// True when `result` dropped too much of the content of `source`: under 60 % of 12 or more distinct
// content words found, or under a quarter of a sentence of 8 or more.
bool compare(std::string_view source, std::string_view result);

}  // namespace cleanup::validation::coverage
