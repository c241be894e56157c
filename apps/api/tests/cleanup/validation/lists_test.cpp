// Comparison lists, lemma, anchors and the meaning checks.
#include "cleanup/validation/anchors.h"
#include "cleanup/validation/comparison.h"
#include "cleanup/validation/lemma.h"
#include "cleanup/validation/meaning.h"
#include "cleanup/validation/same_words.h"
#include "formatting_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using validation_test::flags;
using validation_test::plain;

using namespace cleanup::validation;
using Strings = std::vector<std::string>;

enum class Side { source, polished };

struct ListCase {
    Side side;
    std::string text;
    bool strict;
    Formatting formatting;
    Strings expected;
};

Formatting with_lists() { return flags(true, false, false, false); }
Formatting with_corrections() { return flags(false, false, true, false); }

ComparisonList list_of(Side side, std::string_view text, const Formatting& f, bool strict) {
    const auto t = tokenize(text);
    return side == Side::source ? source_words(t, f.self_corrections, strict) : polished_words(t, f, strict);
}

TEST(ComparisonLists, TakeOutWhatAnEditorMayChange) {
    const ListCase cases[] = {
        // the interjection no
        {Side::source, "No, I can't.", false, plain, {"w:i", "w:can", "w:not"}},
        {Side::source, "No, I can't.", true, plain, {"w:no", "w:i", "w:can", "w:not"}},
        {Side::source, "no problem", false, plain, {"w:no", "w:problem"}},
        {Side::source, "I said. No we can go", false, plain, {"w:i", "w:said", "w:we", "w:can", "w:go"}},
        {Side::source, "I said no, thanks", false, plain, {"w:i", "w:said", "w:no", "w:thanks"}},
        {Side::polished, "Fine.\nNo, it's done", false, plain, {"w:fine", "w:it", "w:is", "w:done"}},
        // list numbers the rewrite wrote
        {Side::polished, "1. Buy milk\n2) Call back", false, with_lists(), {"w:buy", "w:milk", "w:call", "w:back"}},
        {Side::polished, "1. Buy milk\n2) Call back", false, plain, {"n:1", "w:buy", "w:milk", "n:2", "w:call", "w:back"}},
        {Side::polished, "1 Buy milk", false, with_lists(), {"n:1", "w:buy", "w:milk"}},
        {Side::polished, "Buy 2. milk", false, with_lists(), {"w:buy", "n:2", "w:milk"}},
        // corrections spoken aloud
        {Side::source, "on monday sorry tuesday", false, with_corrections(), {"w:on", "w:tuesday"}},
        {Side::source, "5 sorry six", false, with_corrections(), {"n:5", "w:sorry", "n:6"}},
        {Side::source, "3 sorry 4 sorry 5", false, with_corrections(), {"n:5"}},
        {Side::source, "at 3 actually 4 and monday sorry 5", false, with_corrections(),
         {"w:at", "n:4", "w:and", "w:monday", "w:sorry", "n:5"}},
        {Side::source, "3 sorry 4", false, plain, {"n:3", "w:sorry", "n:4"}},
        {Side::polished, "3 sorry 4", false, with_corrections(), {"n:3", "w:sorry", "n:4"}},
        // repeats
        {Side::source, "the the cat", false, plain, {"w:the", "w:cat"}},
        {Side::source, "I think I think so", false, plain, {"w:i", "w:think", "w:so"}},
        {Side::source, "go go go", false, plain, {"w:go"}},
        // numbers
        {Side::source, "1,000", false, plain, {"n:1000"}},
        {Side::source, "1,000", true, plain, {"n:1,000"}},
        {Side::source, "-12,345.5", false, plain, {"n:-12345.5"}},
        {Side::source, "12,34 and 1234,567", false, plain, {"n:12,34", "w:and", "n:1234,567"}},
        {Side::source, "twenty one", false, plain, {"n:20", "n:1"}},
        {Side::source, "thirty", false, plain, {"w:thirty"}},
        {Side::source, "this one", false, plain, {"w:this"}},
        {Side::source, "this one", true, plain, {"w:this", "n:1"}},
        {Side::source, "today's plan", false, plain, {"w:today", "w:plan"}},
        {Side::source, "five a m", false, plain, {"n:5", "w:am"}},
        {Side::polished, "5 p.m.", false, plain, {"n:5", "w:pm"}},
        // pronoun contractions
        {Side::source, "I'm sure they're here", false, plain, {"w:i", "w:am", "w:sure", "w:they", "w:are", "w:here"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list_of(c.side, c.text, c.formatting, c.strict), c.expected)
            << (c.side == Side::source ? "source " : "polished ") << c.text << (c.strict ? " strict" : " balanced");
    }
}

TEST(ComparisonLists, LongCorrectionChainsResolveToTheLastValue) {
    ComparisonList list;
    for (int i = 0; i < 20000; ++i) {
        list.push_back("n:" + std::to_string(i));
        list.push_back("w:sorry");
    }
    list.push_back("n:last");
    EXPECT_EQ(apply_spoken_corrections(list), (Strings{"n:last"}));
    ComparisonList minus;
    for (int i = 0; i < 20000; ++i) minus.insert(minus.end(), {"n:5", "w:a", "w:m"});
    const auto normalized = normalize_numbers(minus, false);
    ASSERT_EQ(normalized.size(), 40000u);
    EXPECT_EQ(normalized[1], "w:am");
}

TEST(WordLists, HoldTheirWordsExactly) {
    ASSERT_EQ(NEGATION_WORDS.size(), 15u);
    ASSERT_EQ(NUMBER_WORDS.size(), 100u);
    ASSERT_EQ(HEDGE_WORDS.size(), 6u);
    ASSERT_EQ(PRONOUN_CONTRACTIONS.size(), 14u);
    ASSERT_EQ(CUE_MARKER_WORDS.size(), 5u);
    ASSERT_EQ(GROUNDING_STOP_WORDS.size(), 10u);
    ASSERT_EQ(SAME_WORDS_MARKERS.size(), 11u);
    for (const auto word : SAME_WORDS_MARKERS) EXPECT_FALSE(word.empty());
    std::set<std::string_view> numbers(NUMBER_WORDS.begin(), NUMBER_WORDS.end());
    EXPECT_EQ(numbers.size(), 100u);  // no entry left empty, none twice
    EXPECT_FALSE(numbers.contains(""));
    EXPECT_TRUE(number_words("\u05DE\u05D9\u05DC\u05D9\u05D5\u05DF", false));
    EXPECT_TRUE(number_words("billion", false));
    EXPECT_FALSE(number_words("maybe", false));
    EXPECT_TRUE(number_words("maybe", true));
    EXPECT_TRUE(number_words("\u05D0\u05D9\u05E0\u05DF", true));
    EXPECT_FALSE(number_words("Five", false));
    EXPECT_TRUE(is_negation_word("without"));
    EXPECT_FALSE(is_negation_word("nothing"));
}

TEST(Lemma, ReducesOneFormOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"w:was", "be"},     {"w:has", "have"},  {"w:does", "do"},     {"w:being", "be"},  {"w:have", "have"},
        {"w:do", "do"},      {"w:walked", "walk"}, {"w:reading", "read"}, {"w:dogs", "dog"}, {"w:sing", "sing"},
        {"w:used", "used"},  {"w:bus", "bus"},   {"w:things", "thing"}, {"w:readings", "reading"},
        {"w:caf\u00E9s", "caf\u00E9s"}, {"w:\u05E1\u05E4\u05E8s", "\u05E1\u05E4\u05E8s"}, {"n:5", "n:5"},
        {"w:", ""},          {"w:beings", "being"}, {"w:ised", "ised"},
    };
    for (const auto& [token, expected] : cases) EXPECT_EQ(lemma(token), expected) << token;
    for (const auto* t : {"n:3", "w:friday", "n:-1.5"}) EXPECT_TRUE(is_correctable(t)) << t;
    for (const auto* t : {"w:march", "w:fri", "n", "w:\u05E9\u05E0\u05D9", "s:5"}) EXPECT_FALSE(is_correctable(t)) << t;
}

TEST(Anchors, ProtectValuesAndTheirOrder) {
    struct Case {
        std::string source;
        std::string polished;
        bool strict;
        Formatting formatting;
        bool equal;
    };
    const Case cases[] = {
        {"5 pm", "5 p.m.", false, plain, true},
        {"$5", "5 dollars", false, plain, false},
        {"5 and 6", "6 and 5", false, plain, false},
        {"three cats", "3 cats", false, plain, true},
        {"I am here", "I'm here", false, plain, true},
        {"um I think", "I think", false, flags(false, true, false, false), true},
        {"um I think", "I think", false, plain, false},
        {"I like tea", "I love tea", false, flags(false, true, false, false), false},
        {"it was like big", "it was big", false, flags(false, true, false, false), true},
        {"it was like big", "it was big", false, plain, false},
        {"maybe we go", "we go", true, plain, false},
        {"maybe we go", "we go", false, plain, true},
        {"\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD", "\u05E9\u05DC\u05D5\u05DD", false, plain, false},
        {"caf\u00E9", "cafe", false, plain, true},
        {"mail me at dana@x.io", "Mail me at Dana@x.io", false, plain, false},
        {"see you tuesday", "see you Wednesday", false, plain, false},
    };
    for (const auto& c : cases) {
        const auto a = anchors(list_of(Side::source, c.source, c.formatting, c.strict), c.formatting, c.strict);
        const auto b = anchors(list_of(Side::polished, c.polished, c.formatting, c.strict), c.formatting, c.strict);
        EXPECT_EQ(a == b, c.equal) << c.source << " / " << c.polished;
    }
    // am and pm count only after a number; am at the start of a list is no anchor.
    EXPECT_EQ(anchors({"w:am", "w:i", "w:am", "n:5", "w:pm"}, plain, false), (Strings{"n:5", "w:pm"}));
}

TEST(Negation, NegationsStayWithTheirWords) {
    struct Case {
        std::string source;
        std::string polished;
        bool balanced;
        bool strict;
    };
    const Case cases[] = {
        {"I can't go", "I cannot go", true, true},
        {"I will not go", "I will never go", true, false},
        {"don't forget the milk", "don't forget milk", true, true},
        {"not sure", "not certain", false, false},
        {"not possible", "not possibly", true, false},
        {"not sure", "not surely", false, false},
        {"I will not", "I will not go", false, false},
        {"I will not", "I will not.", true, true},
        {"I will go", "I will not go", false, false},
        {"we were not walking", "we are not walked", true, true},
        {"not to the end", "not the end", true, true},
    };
    for (const auto& c : cases) {
        for (const bool strict : {false, true}) {
            const auto a = list_of(Side::source, c.source, plain, strict);
            const auto b = list_of(Side::polished, c.polished, plain, strict);
            const bool passed = strict ? negation_strict(a, b) : negation_balanced(a, b);
            EXPECT_EQ(passed, strict ? c.strict : c.balanced)
                << c.source << " / " << c.polished << (strict ? " strict" : " balanced");
        }
    }
    // A negation inside another's scope is an occurrence of its own.
    const auto occurrences = negation_occurrences({"w:not", "w:the", "w:never", "w:goes", "w:x"}, 2);
    ASSERT_EQ(occurrences.size(), 2u);
    EXPECT_EQ(occurrences[0].scope, (Strings{"never", "goe"}));  // the lemma is crude on purpose
    EXPECT_EQ(occurrences[1].scope, (Strings{"goe", "x"}));
}

TEST(Cues, SpokenPunctuationSurvivesAsWordsOrInItsPlace) {
    struct Case {
        std::string source;
        std::string polished;
        bool spoken_punctuation;
        bool passes;
    };
    const Case cases[] = {
        {"hello comma world", "hello, world", true, true},
        {"hello comma world", "hello, world", false, false},
        {"hello comma world", "hello comma world", false, true},
        {"type the word comma here", "type the word, here", true, false},
        {"type the word comma here", "type the word, here", false, false},
        {"type the word comma here", "type the word comma here", false, true},
        {"comma hello", ", hello", true, true},
        {"hello comma", "hello,", true, true},
        {"hello comma world", "hello world,", true, false},
        {"hello comma world", "hello, there world", true, false},
        {"that's it question mark", "that's it?", true, true},
        {"a new line b", "a\nb", true, true},
        {"\u05E9\u05DC\u05D5\u05DD \u05E4\u05E1\u05D9\u05E7 \u05E2\u05D5\u05DC\u05DD", "\u05E9\u05DC\u05D5\u05DD, \u05E2\u05D5\u05DC\u05DD", true, true},
        {"say open quote hi close quote", "say \u201Chi\u201D", true, true},
        {"say open quote hi close quote", "say \u201Chi", true, false},
        {"not comma but dot dot dot", "not, but\u2026", true, false},  // not is a cue marker
    };
    for (const auto& c : cases) {
        const auto s = tokenize(c.source);
        const auto p = tokenize(c.polished);
        EXPECT_EQ(cue_window_check(s.tokens, p, c.spoken_punctuation), c.passes)
            << c.source << " / " << c.polished << (c.spoken_punctuation ? " converting" : "");
    }
}

TEST(Grounding, ContentLemmasAndSpeaker) {
    EXPECT_EQ(grounding_lemmas({"w:the", "w:dogs", "n:5", "s:$", "w:were", "w:barking", "w:dogs"}),
              (Strings{"dog", "bark", "dog"}));
    EXPECT_TRUE(grounding_lemmas({"w:a", "w:of", "n:3", "x:a@b"}).empty());
    EXPECT_TRUE(has_first_person({"w:so", "w:i", "w:go"}));
    EXPECT_TRUE(has_first_person({"w:\u05D0\u05E0\u05D9"}));
    EXPECT_FALSE(has_first_person({"w:he", "w:goes", "w:im"}));
}

}  // namespace
