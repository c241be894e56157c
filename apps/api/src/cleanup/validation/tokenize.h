#pragma once
// The word tokenizer every comparison of a span with its rewrite works on. A token is a kind prefix
// and its payload: "w:" a lowercased word (negative contractions spelled out), "n:" a number as
// written, "s:" one symbol character, "x:" a web or mail address chunk as written. Whitespace and
// punctuation between tokens are kept apart as gaps, always one more gap than tokens.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cleanup::validation {

struct TokenizedText {
    std::vector<std::string> tokens;
    std::vector<std::string> gaps;  // gap k lies before token k; the last one follows the last token

    bool operator==(const TokenizedText&) const = default;
};

TokenizedText tokenize(std::string_view text);

// A spoken punctuation phrase (lowercase words, one space apart) and the characters that write it.
struct SpokenPunctuation {
    std::string_view phrase;
    std::u32string_view characters;
};

inline constexpr std::array<SpokenPunctuation, 31> SPOKEN_PUNCTUATION = {{
    {"open parentheses", U"("},
    {"close parentheses", U")"},
    {"open parenthesis", U"("},
    {"close parenthesis", U")"},
    {"open quote", U"\"\u201C"},
    {"close quote", U"\"\u201D"},
    {"double quote", U"\"\u201C\u201D"},
    {"single quote", U"'\u2018\u2019"},
    {"new paragraph", U"\n"},
    {"new line", U"\n"},
    {"dot dot dot", U"\u2026"},
    {"question mark", U"?"},
    {"exclamation mark", U"!"},
    {"פתח מירכאות", U"\"\u201C"},
    {"סגור מירכאות", U"\"\u201D"},
    {"פתח מרכאות", U"\"\u201C"},
    {"סגור מרכאות", U"\"\u201D"},
    {"פתח סוגריים", U"("},
    {"סגור סוגריים", U")"},
    {"פסקה חדשה", U"\n"},
    {"שורה חדשה", U"\n"},
    {"סימן שאלה", U"?"},
    {"סימן קריאה", U"!"},
    {"שלוש נקודות", U"\u2026"},
    {"נקודתיים", U":"},
    {"פסיק", U","},
    {"נקודה", U"."},
    {"colon", U":"},
    {"comma", U","},
    {"ellipsis", U"\u2026"},
    {"apostrophe", U"'\u2019"},
}};

struct Expansion {
    std::string_view word;
    std::string_view becomes;
};

// Negative contractions, spelled out by the tokenizer itself.
inline constexpr std::array<Expansion, 18> NEGATIVE_CONTRACTIONS = {{
    {"don't", "do not"},       {"can't", "can not"},         {"won't", "will not"},     {"isn't", "is not"},
    {"didn't", "did not"},     {"cannot", "can not"},        {"aren't", "are not"},     {"wasn't", "was not"},
    {"hasn't", "has not"},     {"hadn't", "had not"},        {"doesn't", "does not"},   {"weren't", "were not"},
    {"mustn't", "must not"},   {"haven't", "have not"},      {"wouldn't", "would not"}, {"couldn't", "could not"},
    {"shouldn't", "should not"}, {"nevermind", "never mind"},
}};

// The cue characters a gap holds, one bit per distinct character of the table (the rows' characters
// are drawn from fifteen code points), and the bits of one row: a gap writes a row when they meet.
using CueMask = std::uint32_t;
CueMask cue_characters(std::string_view gap);
CueMask row_characters(const SpokenPunctuation& row);

// Rows in table order, grouped by the first word of their phrase (as a "w:" token); the phrase
// tokens of every row are built once.
struct PhraseIndex {
    PhraseIndex() = default;
    PhraseIndex(const PhraseIndex&) = delete;  // the keys and row pointers borrow from `rows`
    PhraseIndex(PhraseIndex&&) = default;      // a move keeps the rows where they are
    PhraseIndex& operator=(const PhraseIndex&) = delete;

    struct Row {
        std::size_t index;  // in SPOKEN_PUNCTUATION
        std::vector<std::string> tokens;
        CueMask characters;
    };
    // The rows whose phrase begins with this token, in table order; empty for any other token.
    const std::vector<const Row*>& starting_with(std::string_view token) const;
    std::vector<Row> rows;
    std::unordered_map<std::string_view, std::vector<const Row*>> by_first;
};
const PhraseIndex& phrase_index();

}  // namespace cleanup::validation
