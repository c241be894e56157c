#include "cleanup/validation/polish.h"
#include "cleanup/validation/tokenize.h"
#include "formatting_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using cleanup::validation::tokenize;
using Strings = std::vector<std::string>;

TEST(Tokenizer, SplitsTextIntoTypedTokensAndGaps) {
    struct Case {
        std::string text;
        Strings tokens;
        Strings gaps;
    };
    const Case cases[] = {
        {"", {}, {""}},
        {"   ", {}, {"   "}},
        {"Don\u2019t stop", {"w:do", "w:not", "w:stop"}, {"", "", " ", ""}},
        {"CANNOT and Can\u2019t", {"w:can", "w:not", "w:and", "w:can", "w:not"}, {"", "", " ", " ", "", ""}},
        {"It costs $5.", {"w:it", "w:costs", "s:$", "n:5"}, {"", " ", " ", "", "."}},
        {"minus 5", {"n:-5"}, {"", ""}},
        {"minus, 5", {"w:minus", "n:5"}, {"", ", ", ""}},
        {"plus 3 point 5", {"n:+3.5"}, {"", ""}},
        {"\u05DE\u05D9\u05E0\u05D5\u05E1 4", {"n:-4"}, {"", ""}},
        {"3 point 14", {"n:3.14"}, {"", ""}},
        {"3 point 1 point 4", {"n:3.1", "w:point", "n:4"}, {"", " ", " ", ""}},
        {"3 point -4", {"n:3", "w:point", "n:-4"}, {"", " ", " ", ""}},  // the fraction must be digits only
        {"1,000.50 10:30 2024-01-05 5.", {"n:1,000.50", "n:10:30", "n:2024-01-05", "n:5"}, {"", " ", " ", " ", "."}},
        {".5 and ,5", {"n:.5", "w:and", "n:,5"}, {"", " ", " ", ""}},
        {"x -5", {"w:x", "n:-5"}, {"", " ", ""}},
        {"x-5", {"w:x", "n:5"}, {"", "-", ""}},
        {"x - 5", {"w:x", "s:-", "n:5"}, {"", " ", " ", ""}},
        {"x \u2013 5", {"w:x", "s:-", "n:5"}, {"", " ", " ", ""}},  // any dash is written as the ASCII hyphen
        {"x\u22125", {"w:x", "n:\u22125"}, {"", "", ""}},              // the minus sign is a sign after a word too
        {"a\u2212b", {"w:a", "s:\u2212", "w:b"}, {"", "", "", ""}},
        {"well-known", {"w:well", "w:known"}, {"", "-", ""}},
        {"dogs' toys", {"w:dogs", "w:toys"}, {"", "' ", ""}},
        {"50% & #1", {"n:50", "s:%", "s:&", "s:#", "n:1"}, {"", "", " ", " ", "", ""}},
        {"Mail (Dana@Example.com), thanks", {"w:mail", "x:(Dana@Example.com),", "w:thanks"}, {"", " ", " ", ""}},
        {"see https://Example.org/a. www.x.io", {"w:see", "x:https://Example.org/a.", "x:www.x.io"}, {"", " ", " ", ""}},
        {"wwwx.com", {"w:wwwx", "w:com"}, {"", ".", ""}},
        {"\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD \u05D1\u0035", {"w:\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD", "w:\u05D1\u0035"}, {"", " ", ""}},
        {"\u03A3\u039F\u03A6\u039F\u03A3", {"w:\u03C3\u03BF\u03C6\u03BF\u03C2"}, {"", ""}},  // final sigma
        {"a\xFF" "b", {"w:a", "s:\uFFFD", "w:b"}, {"", "", "", ""}},
        {"a\xE2\x82", {"w:a", "s:\uFFFD"}, {"", "", ""}},
        {"\u00AB\u05E9\u05DC\u05D5\u05DD\u00BB\u2026", {"w:\u05E9\u05DC\u05D5\u05DD"}, {"\u00AB", "\u00BB\u2026"}},
    };
    for (const auto& c : cases) {
        const auto t = tokenize(c.text);
        EXPECT_EQ(t.tokens, c.tokens) << c.text;
        EXPECT_EQ(t.gaps, c.gaps) << c.text;
    }
}

// Chains of spoken signs and decimal points are merged in one pass: the result of a long chain is
// the same as of its short pieces.
TEST(Tokenizer, MergesLongChainsOfSpokenNumbers) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "minus 5 3 point 1 point ";
    const auto t = tokenize(text);
    ASSERT_EQ(t.tokens.size(), 3u * 5000u);
    ASSERT_EQ(t.gaps.size(), t.tokens.size() + 1);
    for (std::size_t k = 0; k < t.tokens.size(); k += 3) {
        ASSERT_EQ(t.tokens[k], "n:-5");
        ASSERT_EQ(t.tokens[k + 1], "n:3.1");
        ASSERT_EQ(t.tokens[k + 2], "w:point");
    }
}

// Any bytes, malformed and truncated sequences included: one gap more than tokens, every token typed,
// and the polish checks answer without failing.
TEST(Tokenizer, HoldsItsShapeOnArbitraryBytes) {
    const std::vector<std::string> pieces = {"a", "Z", "5", ".", ",", "-", "\u2212", "\u2013", " ", "\n", "@", "://",
                                             "www.", "'", "\u2019", "\u05D0", "\u05B8", "\u0301", "$", "\xFF", "\xE2\x82",
                                             "\xC3", "\xF0\x9F", "point", "minus", "comma", "\u00B2", "\u3000"};
    std::mt19937 random(102);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), length(0, 30);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t k = length(random); k > 0; --k) text += pieces[piece(random)];
        const auto t = tokenize(text);
        ASSERT_EQ(t.gaps.size(), t.tokens.size() + 1) << text;
        for (const auto& token : t.tokens) {
            ASSERT_GT(token.size(), 2u) << text;
            const auto prefix = token.substr(0, 2);
            ASSERT_TRUE(prefix == "w:" || prefix == "n:" || prefix == "s:" || prefix == "x:") << text;
        }
        std::string other = text;
        std::shuffle(other.begin(), other.end(), random);
        for (const auto check : {cleanup::validation::PolishCheck::strict, cleanup::validation::PolishCheck::balanced})
            (void)cleanup::validation::polish::rejection_reason(text, other, validation_test::flags(true, true, true, true), check);
    }
}

TEST(SpokenPunctuation, TableHoldsItsRowsInOrder) {
    using cleanup::validation::SPOKEN_PUNCTUATION;
    ASSERT_EQ(SPOKEN_PUNCTUATION.size(), 31u);
    EXPECT_EQ(SPOKEN_PUNCTUATION[0].phrase, "open parentheses");
    EXPECT_EQ(SPOKEN_PUNCTUATION[13].phrase, "\u05E4\u05EA\u05D7 \u05DE\u05D9\u05E8\u05DB\u05D0\u05D5\u05EA");
    EXPECT_EQ(SPOKEN_PUNCTUATION[25].phrase, "\u05E4\u05E1\u05D9\u05E7");
    EXPECT_EQ(SPOKEN_PUNCTUATION[25].characters, U",");
    EXPECT_EQ(SPOKEN_PUNCTUATION[30].phrase, "apostrophe");
    EXPECT_EQ(SPOKEN_PUNCTUATION[30].characters, U"'\u2019");
    std::set<std::string_view> phrases;
    for (const auto& row : SPOKEN_PUNCTUATION) {
        EXPECT_FALSE(row.characters.empty()) << row.phrase;
        EXPECT_NE(cleanup::validation::row_characters(row), 0u) << row.phrase;
        phrases.insert(row.phrase);
    }
    EXPECT_EQ(phrases.size(), 31u);
    ASSERT_EQ(cleanup::validation::NEGATIVE_CONTRACTIONS.size(), 18u);
    for (const auto& row : cleanup::validation::NEGATIVE_CONTRACTIONS) EXPECT_FALSE(row.word.empty());
    EXPECT_EQ(cleanup::validation::NEGATIVE_CONTRACTIONS[17].becomes, "never mind");
}

}  // namespace
