#pragma once
// Comparison lists of a source span and its rewrite: the token lists with what a careful editor may
// change taken out or brought to one form (a leading interjection "no", list numbers the rewrite
// added, a correction spoken aloud, repeated words, number words against digits), and the word
// classes several checks share.
#include "cleanup/validation/settings.h"
#include "cleanup/validation/tokenize.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::validation {

using ComparisonList = std::vector<std::string>;

inline constexpr std::array<std::string_view, 15> NEGATION_WORDS = {
    "no", "not", "nor", "never", "neither", "without", "לא", "אל", "אין", "בלי", "ללא", "אינו", "אינה", "אינם", "אינן",
};

inline constexpr std::array<std::string_view, 100> NUMBER_WORDS = {
    // English numbers
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
    "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty", "forty",
    "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand", "million", "billion",
    // Hebrew numbers
    "אפס", "אחד", "אחת", "שניים", "שתיים", "שני", "שתי", "שלוש", "שלושה", "ארבע", "ארבעה", "חמש", "חמישה", "שש",
    "שישה", "שבע", "שבעה", "שמונה", "תשע", "תשעה", "עשר", "עשרה", "עשרים", "שלושים", "ארבעים", "חמישים", "שישים",
    "שבעים", "שמונים", "תשעים", "מאה", "מאות", "אלף", "אלפים", "מיליון",
    // currency and percent
    "dollar", "dollars", "euro", "euros", "shekel", "shekels", "pound", "pounds", "percent", "דולר", "דולרים", "אירו",
    "שקל", "שקלים", "אחוז", "אחוזים",
    // days and times of day
    "today", "tomorrow", "yesterday", "am", "pm", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
    "sunday", "היום", "מחר", "אתמול",
    // yes
    "yes", "כן",
};

inline constexpr std::array<std::string_view, 6> HEDGE_WORDS = {"maybe", "perhaps", "possibly", "probably", "אולי", "כנראה"};

struct PronounContraction {
    std::string_view word;
    std::array<std::string_view, 2> becomes;
};

inline constexpr std::array<PronounContraction, 14> PRONOUN_CONTRACTIONS = {{
    {"i'm", {"i", "am"}},         {"it's", {"it", "is"}},         {"i've", {"i", "have"}},
    {"i'll", {"i", "will"}},      {"we're", {"we", "are"}},       {"we've", {"we", "have"}},
    {"we'll", {"we", "will"}},    {"you're", {"you", "are"}},     {"that's", {"that", "is"}},
    {"you've", {"you", "have"}},  {"you'll", {"you", "will"}},    {"they're", {"they", "are"}},
    {"they've", {"they", "have"}}, {"they'll", {"they", "will"}},
}};

bool is_negation_word(std::string_view payload);
// One of the hundred number words; with `with_hedges` also a negation or hedging word.
bool number_words(std::string_view payload, bool with_hedges);

ComparisonList source_words(const TokenizedText& source, bool self_corrections, bool strict);
ComparisonList polished_words(const TokenizedText& polished, const Formatting& formatting, bool strict);

// The steps the two lists share, exposed for their tests.
bool is_interjection_no(const std::vector<std::string>& tokens, const std::vector<std::string>& gaps, std::size_t i);
bool is_determiner_one(const ComparisonList& list, std::size_t i);
ComparisonList expand_contractions(ComparisonList list);
ComparisonList apply_spoken_corrections(ComparisonList list);
ComparisonList without_determiner_ones(ComparisonList list);
ComparisonList collapse_repeats(ComparisonList list);
ComparisonList normalize_numbers(ComparisonList list, bool strict);

}  // namespace cleanup::validation
