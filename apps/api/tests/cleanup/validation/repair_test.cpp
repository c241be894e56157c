#include "cleanup/validation/coverage.h"
#include "cleanup/validation/repair.h"
#include "formatting_support.h"

#include <gtest/gtest.h>

namespace {

using validation_test::flags;
using validation_test::plain;

using cleanup::validation::Formatting;
using cleanup::validation::PolishCheck;
using cleanup::validation::repair::repair_polish;
using cleanup::validation::repair::Segment;
using cleanup::validation::repair::split_sentences;

TEST(SentenceSplitting, CutsAfterTerminatorsAndTheirWhitespace) {
    struct Case {
        std::string text;
        std::vector<Segment> segments;
    };
    const Case cases[] = {
        {"", {}},
        {"It costs 3.5 dollars. Done.", {{0, 22}, {22, 27}}},
        {"  Hi.\n\n Next", {{0, 8}, {8, 12}}},
        {"Hi\n\n Next", {{0, 5}, {5, 9}}},
        {"Wait!!! -", {{0, 9}}},            // a last piece without letters joins the segment before
        {"Yes. ... ok", {{0, 9}, {9, 11}}},  // only the last of three dots ends anything
        {"a.b c", {{0, 5}}},
        {"line one\r\nline two", {{0, 10}, {10, 18}}},
        {"Done\u2026\tok", {{0, 8}, {8, 10}}},
        {"\u2026then", {{0, 7}}},
        {"!!! Hi.", {{0, 4}, {4, 7}}},  // the first segment may hold no letter
        {"Is it? \"Yes.\" Go", {{0, 7}, {7, 16}}},  // a full stop before a quote ends nothing
        {"\u05E9\u05DC\u05D5\u05DD. 5", {{0, 10}, {10, 11}}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.segments) << c.text;
}

TEST(Repair, RefusesWhatCannotBeAlignedOrNeedsNoRepair) {
    const Formatting f = plain;
    EXPECT_FALSE(repair_polish("", "", f, PolishCheck::balanced));
    EXPECT_FALSE(repair_polish("hello there.", "", f, PolishCheck::balanced));
    // Nothing to repair: every block passes on its own.
    EXPECT_FALSE(repair_polish("hello there. we go", "Hello there. We go.", f, PolishCheck::balanced));
    // One source sentence against five rewritten ones.
    EXPECT_FALSE(repair_polish("we pay 5 dollars", "We. Pay. Five. Dollars. Now.", f, PolishCheck::balanced));
    // Everything put back leaves nothing of the rewrite.
    EXPECT_FALSE(repair_polish("we pay 5. we go at 6", "We pay 4. We go at 7.", f, PolishCheck::balanced));
}

TEST(Repair, PutsBackOnlyTheFailingSentences) {
    const Formatting f = plain;
    const auto repaired = repair_polish("we pay 5 dollars.  then we go home\nbye now", "We pay 6 dollars. Then we go home.\nBye now!", f,
                                        PolishCheck::balanced);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->text, "we pay 5 dollars. Then we go home.\nBye now!");
    EXPECT_EQ(repaired->restored, 1u);
}

std::string sentences(std::size_t count, std::size_t changed) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k)
        text += "sentence number " + std::to_string(k == changed ? 100000 + k : k) + " is here. ";
    return text;
}

TEST(Repair, HoldsAtMost256SentencesASide) {
    const Formatting f = plain;
    const auto at_limit = repair_polish(sentences(256, 300), sentences(256, 7), f, PolishCheck::balanced);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->restored, 1u);
    EXPECT_EQ(at_limit->text, sentences(256, 300));
    EXPECT_FALSE(repair_polish(sentences(257, 300), sentences(257, 7), f, PolishCheck::balanced));
    EXPECT_FALSE(repair_polish(sentences(256, 300), sentences(257, 7), f, PolishCheck::balanced));
}

using cleanup::validation::coverage::compare;
using cleanup::validation::coverage::content_words;

std::string words(int from, int to) {
    std::string out;
    for (int k = from; k < to; ++k) out += "word" + std::to_string(k) + " ";
    return out;
}

TEST(Coverage, FindsDroppedContent) {
    struct Case {
        std::string source;
        std::string result;
        bool dropped;
    };
    const Case cases[] = {
        {words(0, 20), words(0, 20), false},
        {words(0, 12), "", true},
        {words(0, 12), "the and 5 comma", true},
        {words(0, 20), words(0, 12), false},  // exactly 60 percent
        {words(0, 20), words(0, 11), true},
        {words(0, 8), words(0, 2), false},  // exactly a quarter of a sentence
        {words(0, 8), words(0, 1), true},
        {words(0, 7) + ". " + words(7, 11), "", false},                 // 11 words in short sentences
        {words(0, 8) + ". " + words(8, 20), words(0, 1) + words(8, 20), true},  // 13 of 20, but 1 of 8
        {words(0, 8) + ". " + words(8, 20), words(0, 2) + words(8, 20), false},
        {"she walks home every day with seven happy friends and dogs", "walked home", true},  // not lemmatized
        {"she walks home every day with seven happy friends and dogs", "walks home", false},
        {"comma paragraph the and 5 open quote x", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(compare(c.source, c.result), c.dropped) << c.source << " / " << c.result;
}

TEST(Coverage, GroupsContentWordsBySentence) {
    const auto sets = content_words("... Hello world. Big cats! x\n\nHello");
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0], (cleanup::validation::coverage::SentenceSet{"hello", "world"}));
    EXPECT_EQ(sets[1], (cleanup::validation::coverage::SentenceSet{"big", "cats"}));
    EXPECT_EQ(sets[2], (cleanup::validation::coverage::SentenceSet{"hello"}));
    EXPECT_EQ(content_words("").size(), 1u);
    EXPECT_EQ(content_words("\u05E9\u05DC\u05D5\u05DD \u05D1")[0].size(), 1u);  // one character is too short
}

TEST(Coverage, StopWordsAreOneTextOf132Words) {
    using cleanup::validation::coverage::STOP_WORDS;
    EXPECT_EQ(STOP_WORDS.size(), 619u);
    EXPECT_EQ(std::count(STOP_WORDS.begin(), STOP_WORDS.end(), ' '), 131);
    EXPECT_TRUE(STOP_WORDS.starts_with("an the and "));
    EXPECT_TRUE(STOP_WORDS.ends_with(" we're they're"));
}

// Mode processing's view of the checks: every failed test is the one polish error, the reason
// comes from the polish check itself, and the coverage comparison is passed through.
TEST(PolishAdapter, EveryReasonGivesTheOnePolishError) {
    using cleanup::validation::repair::check_polish;
    using cleanup::validation::repair::polish_rejection;
    const std::string ten = "abcdefghij";
    struct Case {
        std::string source;
        std::string candidate;
        PolishCheck check;
        Formatting formatting;
        std::string reason;
    };
    const Case cases[] = {
        {"hello world", " \n\t", PolishCheck::off, plain, "empty"},
        {"hello world", "\u05E9\u05DC\u05D5\u05DD", PolishCheck::off, plain, "script"},
        {ten, ten + " " + std::string(148, 'x'), PolishCheck::balanced, plain, "length"},
        {"i have 3 cats", "I have 4 cats.", PolishCheck::balanced, plain, "anchors"},
        {"i can not do it", "I can do it.", PolishCheck::balanced, plain, "negation"},
        {"hello comma world", "Hello, world.", PolishCheck::balanced, plain, "cues"},
        {"we need milk and eggs", "We want bread and cheese.", PolishCheck::balanced, plain, "grounding"},
        {"i will send the report", "He will send the report.", PolishCheck::balanced, plain, "speaker"},
    };
    for (const auto& c : cases) {
        const auto reason = polish_rejection(c.source, c.candidate, c.formatting, c.check);
        ASSERT_TRUE(reason) << c.reason;
        EXPECT_EQ(*reason, c.reason);
        for (int round = 0; round < 2; ++round) {
            const auto checked = check_polish(c.source, c.candidate, c.formatting, c.check);
            ASSERT_FALSE(checked) << c.reason;
            EXPECT_EQ(checked.error().code, api::ErrorCode::invalid_provider_response);
            EXPECT_EQ(checked.error().message,
                      "Polishing changed protected values, negation or language, or returned unrelated text. The "
                      "original text is available.");
            EXPECT_EQ(checked.error().message.size(), 117u);
            EXPECT_TRUE(checked.error().retryable);
            EXPECT_FALSE(checked.error().retry_after_ms.has_value());
        }
    }
}

TEST(PolishAdapter, TheSpanItselfPassesAndOffDecidesOnTheFirstTestsOnly) {
    using cleanup::validation::repair::check_polish;
    using cleanup::validation::repair::drops_content;
    using cleanup::validation::repair::polish_rejection;
    const std::string spans[] = {"hello comma world", "i can not do it", "we need milk and eggs at 5 pm",
                                 "\u05E9\u05DC\u05D5\u05DD world"};
    for (const auto& span : spans) {
        for (const auto check : {PolishCheck::strict, PolishCheck::balanced, PolishCheck::off}) {
            for (const auto& formatting : {plain, Formatting{}}) {
                EXPECT_TRUE(check_polish(span, span, formatting, check)) << span;
                EXPECT_FALSE(polish_rejection(span, span, formatting, check)) << span;
            }
        }
        EXPECT_FALSE(drops_content(span, span)) << span;
    }
    // Off: whatever else changed, only the blank and script tests refuse.
    EXPECT_TRUE(check_polish("i have 3 cats", "We have 4 dogs and a bird.", plain, PolishCheck::off));
    EXPECT_EQ(polish_rejection("i have 3 cats", "   ", plain, PolishCheck::off), "empty");
    EXPECT_EQ(polish_rejection("i have 3 cats", "123", plain, PolishCheck::off), "script");
    // The coverage comparison as it is.
    const std::string long_span = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima";
    EXPECT_EQ(drops_content(long_span, "alpha bravo"), cleanup::validation::coverage::compare(long_span, "alpha bravo"));
    EXPECT_TRUE(drops_content(long_span, "alpha bravo"));
}

}  // namespace
