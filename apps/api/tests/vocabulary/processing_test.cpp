// The replacement pass: corrections as whole words, snippets only in dictations of nothing but
// triggers, the pieces a text model may edit, and the scan compared with the plain trial of every
// term at every position over random texts.
#include "vocabulary/processing.h"

#include "vocabulary/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using vocabulary::Correction;
using vocabulary::Snippet;
using vocabulary::Vocabulary;
using vocabulary::processing::ProcessedText;
using vocabulary::processing::Segment;
using vocabulary::processing::TextPiece;
namespace unicode = vocabulary::unicode;

constexpr auto editable = TextPiece::Kind::editable;
constexpr auto protected_text = TextPiece::Kind::protected_text;

// ---- the plain scan: every term tried at every position, in sorted order ----------------------

struct Term {
    std::string pattern;
    std::string replacement;
    bool snippet;
};

bool word_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    std::size_t start = 0;
    std::int32_t last = unicode::invalid_char;
    while (start < at) {
        const auto ch = unicode::next_char(text, start);
        last = ch.code;
        start = ch.end;
    }
    return unicode::is_word_char(last);
}

bool good_end(std::string_view text, std::size_t end) {
    return end == text.size() || !unicode::is_word_char(unicode::next_char(text, end).code);
}

bool is_separator(std::int32_t c) { return c == ',' || c == '-' || unicode::is_white_space(c); }

std::optional<std::size_t> match_phrase(std::string_view text, std::size_t at, std::string_view phrase) {
    std::size_t p = 0, t = at, end = at;
    while (p < phrase.size()) {
        auto pc = unicode::next_char(phrase, p);
        if (unicode::is_white_space(pc.code)) {
            while (p < phrase.size() && unicode::is_white_space(unicode::next_char(phrase, p).code))
                p = unicode::next_char(phrase, p).end;
            while (t < text.size() && is_separator(unicode::next_char(text, t).code)) t = unicode::next_char(text, t).end;
            continue;
        }
        if (t >= text.size()) return std::nullopt;
        auto tc = unicode::next_char(text, t);
        std::string lower_phrase, lower_text;
        unicode::append_lower(lower_phrase, pc.code, phrase.substr(p, pc.end - p));
        unicode::append_lower(lower_text, tc.code, text.substr(t, tc.end - t));
        if (lower_phrase != lower_text)
            return std::nullopt;
        t = end = tc.end;
        p = pc.end;
    }
    if (end == at) return std::nullopt;
    return end;
}

std::vector<Segment> plain_scan(std::string_view text, const Vocabulary& v, bool allow_snippets) {
    std::vector<Term> terms;
    if (allow_snippets)
        for (const auto& s : v.snippets) terms.push_back({s.phrase, s.text, true});
    for (const auto& c : v.corrections) terms.push_back({c.from, c.to, false});
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
        if (a.snippet != b.snippet) return a.snippet;
        return a.pattern.size() > b.pattern.size();
    });
    std::vector<Segment> out;
    std::size_t mark = 0, at = 0;
    while (at < text.size()) {
        std::optional<std::pair<std::size_t, const Term*>> won;
        if (!word_before(text, at)) {
            for (const auto& term : terms) {
                if (term.pattern.empty()) continue;
                std::optional<std::size_t> end;
                if (term.snippet) end = match_phrase(text, at, term.pattern);
                else if (text.substr(at).starts_with(term.pattern)) end = at + term.pattern.size();
                if (end && good_end(text, *end)) {
                    won = {*end, &term};
                    break;
                }
            }
        }
        if (!won) {
            at = unicode::next_char(text, at).end;
            continue;
        }
        if (mark < at) out.push_back({Segment::Kind::transcript, std::string(text.substr(mark, at - mark)), false});
        out.push_back({Segment::Kind::replacement, won->second->replacement, won->second->snippet});
        at = mark = won->first;
    }
    if (mark < text.size()) out.push_back({Segment::Kind::transcript, std::string(text.substr(mark)), false});
    const bool expanded = std::any_of(out.begin(), out.end(), [](const Segment& s) { return s.from_snippet; });
    const bool other = std::any_of(out.begin(), out.end(), [](const Segment& s) {
        return (s.kind == Segment::Kind::replacement && !s.from_snippet) ||
               (s.kind == Segment::Kind::transcript && unicode::has_alphanumeric(s.text));
    });
    if (expanded && other) return plain_scan(text, v, false);
    return out;
}

// ---- examples -----------------------------------------------------------------------------

ProcessedText pass(std::string_view text, const Vocabulary& v) {
    auto processed = vocabulary::processing::apply(text, v);
    EXPECT_TRUE(processed) << text;
    return processed ? *processed : ProcessedText{};
}

Vocabulary corrections(std::vector<Correction> list) { return Vocabulary{{}, std::move(list), {}}; }
Vocabulary snippets(std::vector<Snippet> list) { return Vocabulary{{}, {}, std::move(list)}; }

TEST(ReplacementPass, corrections_replace_whole_words_only) {
    struct Case {
        std::string name;
        std::string text;
        Vocabulary vocabulary;
        std::vector<TextPiece> pieces;
        std::string rendered;
    };
    const std::string hebrew = "\u05e9\u05dc\u05d5\u05dd";  // four letters
    const std::vector<Case> cases = {
        {"a word, not the start of a longer one", "teh cat, tehran", corrections({{"teh", "the"}}),
         {{protected_text, "the"}, {editable, " cat, tehran"}}, "the cat, tehran"},
        {"bytes are compared exactly", "teh cat", corrections({{"Teh", "The"}}), {{editable, "teh cat"}}, "teh cat"},
        {"the longer pattern first", "new york", corrections({{"new", "New"}, {"new york", "New York"}}),
         {{protected_text, "New York"}}, "New York"},
        {"the underscore is a word character", "cat_food", corrections({{"cat", "dog"}}), {{editable, "cat_food"}},
         "cat_food"},
        {"a Hebrew point keeps the word together", hebrew + "\u05b8 x", corrections({{hebrew, "shalom"}}),
         {{editable, hebrew + "\u05b8 x"}}, hebrew + "\u05b8 x"},
        {"a replacement is never scanned again", "ab", corrections({{"ab", "b"}, {"b", "c"}}),
         {{protected_text, "b"}}, "b"},
        {"a word after a replacement may start a match", "teh teh", corrections({{"teh", "the"}}),
         {{protected_text, "the"}, {editable, " "}, {protected_text, "the"}}, "the the"},
        {"empty text", "", corrections({{"a", "b"}}), {}, ""},
    };
    for (const auto& c : cases) {
        const auto processed = pass(c.text, c.vocabulary);
        EXPECT_EQ(processed.pieces, c.pieces) << c.name;
        EXPECT_FALSE(processed.snippet_used) << c.name;
        EXPECT_EQ(processed.source_text, c.text) << c.name;
        EXPECT_EQ(vocabulary::processing::render(processed), c.rendered) << c.name;
    }
}

TEST(ReplacementPass, snippets_expand_only_when_the_dictation_is_nothing_else) {
    const Snippet signature{"my signature", "Best regards"};
    const Snippet sig{"sig", "Best regards"};
    const Snippet addr{"addr", "Main Street"};
    const Snippet numbered_addr{"addr", "12 Main Street"};
    struct Case {
        std::string name;
        std::string text;
        Vocabulary vocabulary;
        std::vector<TextPiece> pieces;
        bool snippet_used;
        std::string rendered;
    };
    const std::vector<Case> cases = {
        {"a trailing full stop is dropped", "My signature.", snippets({signature}),
         {{protected_text, "Best regards"}, {editable, "."}}, true, "Best regards"},
        {"letters beside the phrase keep the dictation as it is", "Please add my signature", snippets({signature}),
         {{editable, "Please add my signature"}}, false, "Please add my signature"},
        {"a hyphen between the words", "my-signature", snippets({signature}), {{protected_text, "Best regards"}}, true,
         "Best regards"},
        {"a comma between the words", "my, signature", snippets({signature}), {{protected_text, "Best regards"}}, true,
         "Best regards"},
        {"no space between the words", "mysignature", snippets({signature}), {{protected_text, "Best regards"}}, true,
         "Best regards"},
        {"capitals", "MY SIGNATURE", snippets({signature}), {{protected_text, "Best regards"}}, true, "Best regards"},
        {"a phrase without space needs the text without separator", "my signature",
         snippets({{"mysignature", "Best regards"}}), {{editable, "my signature"}}, false, "my signature"},
        {"a comma between letter snippets becomes a space", "sig, addr", snippets({sig, addr}),
         {{protected_text, "Best regards"}, {editable, " "}, {protected_text, "Main Street"}}, true,
         "Best regards Main Street"},
        {"a comma stays before digits", "sig, addr", snippets({sig, numbered_addr}),
         {{protected_text, "Best regards"}, {editable, ", "}, {protected_text, "12 Main Street"}}, true,
         "Best regards, 12 Main Street"},
        {"a line feed stays between the texts", "sig\naddr", snippets({sig, addr}),
         {{protected_text, "Best regards"}, {editable, "\n"}, {protected_text, "Main Street"}}, true,
         "Best regards\nMain Street"},
        {"two snippets side by side", "sig addr", snippets({sig, addr}),
         {{protected_text, "Best regards"}, {editable, " "}, {protected_text, "Main Street"}}, true,
         "Best regards Main Street"},
        {"a correction beside a snippet drops the snippets", "sig teh",
         Vocabulary{{}, {{"teh", "the"}}, {sig}},
         {{editable, "sig "}, {protected_text, "the"}}, false, "sig the"},
    };
    for (const auto& c : cases) {
        const auto processed = pass(c.text, c.vocabulary);
        EXPECT_EQ(processed.pieces, c.pieces) << c.name;
        EXPECT_EQ(processed.snippet_used, c.snippet_used) << c.name;
        EXPECT_EQ(vocabulary::processing::render(processed), c.rendered) << c.name;
    }
}

TEST(ReplacementPass, edited_spans_come_back_around_the_protected_pieces) {
    const auto processed = pass("teh cat sat", corrections({{"cat", "Cat"}, {"teh", "the"}}));
    ASSERT_EQ(vocabulary::processing::editable_spans(processed), (std::vector<std::string>{" ", " sat"}));
    auto merged = vocabulary::processing::merge_edited_spans(processed, {" big ", " sat down"});
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, "the big Cat sat down");

    auto short_of_one = vocabulary::processing::replace_plain_pieces(processed, {" big "});
    ASSERT_FALSE(short_of_one);
    EXPECT_EQ(short_of_one.error().code, api::ErrorCode::invalid_provider_response);
    EXPECT_EQ(short_of_one.error().message, "Cleanup did not return every editable span; keep the original processed text.");
    EXPECT_FALSE(short_of_one.error().retryable);

    // With a snippet, the editable ends are left out of the final text however they were edited.
    const auto expanded = pass(". sig.", snippets({{"sig", "Best regards"}}));
    ASSERT_TRUE(expanded.snippet_used);
    auto joined = vocabulary::processing::merge_edited_spans(expanded, {"X", "Y"});
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, "Best regards");
}

TEST(ReplacementPass, an_invalid_vocabulary_replaces_nothing) {
    const auto too_many = corrections(std::vector<Correction>(201, {"a", "b"}));
    auto refused = vocabulary::processing::apply("a", too_many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), vocabulary::limits_error());
}

// ---- the scan against the plain trial -------------------------------------------------------

TEST(ReplacementPass, the_scan_finds_the_pieces_the_plain_trial_finds) {
    // Small alphabets make matches, near-matches and boundaries frequent.
    const std::vector<std::string> text_chars = {"a", "b", "A", " ", " ", ",", "-", "_", ".", "\n", "\u00e9",
                                                 "\u0301", "\u05e9", "1", "\u3000", "\xff"};
    const std::vector<std::string> pattern_chars = {"a", "b", "A", " ", ",", "-", "\u00e9", "\u00c9", "\u05e9", "1", "."};
    std::mt19937 random(29);
    auto pick = [&](const std::vector<std::string>& from, std::size_t max_length, std::size_t min_length) {
        std::string out;
        const std::size_t length = min_length + random() % (max_length - min_length + 1);
        for (std::size_t i = 0; i < length; ++i) out += from[random() % from.size()];
        return out;
    };
    for (int round = 0; round < 4000; ++round) {
        Vocabulary v;
        for (std::size_t i = random() % 5; i > 0; --i) v.corrections.push_back({pick(pattern_chars, 4, 1), pick(pattern_chars, 3, 0)});
        for (std::size_t i = random() % 4; i > 0; --i) v.snippets.push_back({pick(pattern_chars, 4, 1), pick(pattern_chars, 3, 1)});
        // Texts built from the patterns themselves, so that matches are common.
        std::string text;
        for (std::size_t i = random() % 8; i > 0; --i) {
            const auto choice = random() % 3;
            if (choice == 0 && !v.corrections.empty()) text += v.corrections[random() % v.corrections.size()].from;
            else if (choice == 1 && !v.snippets.empty()) text += v.snippets[random() % v.snippets.size()].phrase;
            else text += pick(text_chars, 3, 1);
        }
        for (const bool allow : {true, false}) {
            ASSERT_EQ(vocabulary::processing::scan(text, v, allow), plain_scan(text, v, allow))
                << "round " << round << " text [" << text << "] allow " << allow;
        }
    }
}

TEST(ReplacementPass, near_matches_and_long_separator_runs_agree_with_the_plain_trial) {
    // Long patterns that almost match everywhere, and a separator run a phrase's space skips.
    std::string near;
    for (int i = 0; i < 40; ++i) near += "a ";
    Vocabulary v;
    v.corrections = {{near + "b", "X"}, {"a a", "Y"}, {"a", "Z"}};
    v.snippets = {{"a  b", "S"}};
    std::string text;
    for (int i = 0; i < 300; ++i) text += "a ";
    text += ", , - b";
    for (const bool allow : {true, false})
        EXPECT_EQ(vocabulary::processing::scan(text, v, allow), plain_scan(text, v, allow)) << allow;
}

}  // namespace
