#include "cleanup/validation/polish.h"
#include "cleanup/validation/repair.h"
#include "cleanup/validation/same_words.h"
#include "formatting_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

using validation_test::flags;
using validation_test::plain;

using cleanup::validation::Formatting;
using cleanup::validation::PolishCheck;
using cleanup::validation::polish::check_model_text;
using cleanup::validation::polish::rejection_reason;

std::string reason_of(std::string_view source, std::string_view polished, const Formatting& f, PolishCheck check) {
    const auto reason = rejection_reason(source, polished, f, check);
    return reason ? std::string(*reason) : "accept";
}

constexpr PolishCheck every_check[] = {PolishCheck::strict, PolishCheck::balanced, PolishCheck::off};

std::vector<Formatting> every_formatting() {
    std::vector<Formatting> out;
    for (int bits = 0; bits < 16; ++bits)
        out.push_back(flags((bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0));
    return out;
}

TEST(RejectionReason, NamesTheFirstFailingCheck) {
    struct Case {
        std::string source;
        std::string polished;
        PolishCheck check;
        Formatting formatting;
        std::string expected;
    };
    const Formatting punctuation = flags(false, false, false, true);
    const Case cases[] = {
        {"hello world", "Hello,   world!", PolishCheck::strict, plain, "accept"},
        {"hello world", " \n\t\u3000", PolishCheck::off, plain, "empty"},
        {"hello world", std::string("hello\0world", 11), PolishCheck::off, plain, "empty"},
        {"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", "\u05E9\u05DC\u05D5\u05DD world", PolishCheck::off, plain, "script"},
        {"123", "one two three", PolishCheck::balanced, plain, "script"},
        {"caf\u00E9", "\u00D7", PolishCheck::off, plain, "accept"},  // U+00D7 counts as a Latin letter
        {"i have 3 cats", "I have 4 cats.", PolishCheck::off, plain, "accept"},
        {"i have 3 cats", "I have 4 cats.", PolishCheck::balanced, plain, "anchors"},
        {"three cats", "3 cats", PolishCheck::balanced, plain, "accept"},
        {"three cats", "3 cats", PolishCheck::strict, plain, "accept"},
        {"i can not do it", "I can do it.", PolishCheck::balanced, plain, "negation"},
        {"i can not do it", "I can do it.", PolishCheck::strict, plain, "anchors"},
        {"hello comma world", "Hello, world.", PolishCheck::balanced, plain, "cues"},
        {"hello comma world", "Hello, world.", PolishCheck::off, plain, "accept"},
        {"hello comma world", "Hello, world.", PolishCheck::strict, punctuation, "accept"},
        {"we need milk and eggs", "We want bread and cheese.", PolishCheck::balanced, plain, "grounding"},
        {"we need milk and eggs", "We want bread and eggs.", PolishCheck::balanced, plain, "accept"},  // exactly half
        {"i will send the report", "He will send the report.", PolishCheck::balanced, plain, "speaker"},
        {"5 6 7", "7 6 5", PolishCheck::balanced, plain, "anchors"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reason_of(c.source, c.polished, c.formatting, c.check), c.expected) << c.source << " / " << c.polished;
}

TEST(RejectionReason, LengthBoundIsThreeTimesTheSourcePlus128) {
    const std::string source = "abcdefghij";  // 10 bytes
    auto polished = [&](std::size_t size) { return source + " " + std::string(size - 11, 'x'); };
    EXPECT_NE(reason_of(source, polished(158), plain, PolishCheck::balanced), "length");
    EXPECT_EQ(reason_of(source, polished(159), plain, PolishCheck::balanced), "length");
    EXPECT_EQ(reason_of(source, polished(159), plain, PolishCheck::off), "accept");
}

std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += field[i];
        }
    }
    return out;
}

struct Pair {
    std::string reason, check, flags, source, polished, repair;
    int line = 0;
};

std::vector<Pair> read_pairs() {
    std::ifstream in(PAIRS_TSV);
    std::vector<Pair> pairs;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::stringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) fields.push_back(unescape(field));
        if (fields.size() != 6) {
            ADD_FAILURE() << "pairs.tsv line " << number << " has " << fields.size() << " fields";
            continue;
        }
        pairs.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], number});
    }
    return pairs;
}

PolishCheck check_named(const std::string& name) {
    if (name == "strict") return PolishCheck::strict;
    if (name == "off") return PolishCheck::off;
    return PolishCheck::balanced;
}

Formatting flags_named(const std::string& named) {
    return flags(named.find('l') != std::string::npos, named.find('f') != std::string::npos,
                 named.find('c') != std::string::npos, named.find('p') != std::string::npos);
}

TEST(RejectionReason, AnswersTheFixturePairs) {
    const auto pairs = read_pairs();
    ASSERT_GE(pairs.size(), 30u);
    for (const auto& p : pairs) {
        const auto f = flags_named(p.flags);
        const auto check = check_named(p.check);
        EXPECT_EQ(reason_of(p.source, p.polished, f, check), p.reason) << "pairs.tsv line " << p.line;
        if (p.repair == "-") continue;
        const auto repaired = cleanup::validation::repair::repair_polish(p.source, p.polished, f, check);
        if (p.repair == "none") {
            EXPECT_FALSE(repaired) << "pairs.tsv line " << p.line << ": " << repaired->text;
            continue;
        }
        const auto bar = p.repair.find('|');
        ASSERT_TRUE(repaired) << "pairs.tsv line " << p.line;
        EXPECT_EQ(repaired->restored, std::stoul(p.repair.substr(0, bar))) << "pairs.tsv line " << p.line;
        EXPECT_EQ(repaired->text, p.repair.substr(bar + 1)) << "pairs.tsv line " << p.line;
    }
}

// Texts made of the words the checks care about: numbers, negations, spoken punctuation, fillers,
// addresses, Hebrew, and the separators between sentences.
std::string generated_text(std::mt19937& random) {
    static const std::vector<std::string> words = {
        "i", "we", "not", "no", "never", "comma", "question", "mark", "new", "line", "5", "3.5", "1,000", "$", "minus",
        "point", "um", "like", "the", "cat", "monday", "sorry", "\u05D0\u05E0\u05D9", "\u05DC\u05D0",
        "\u05E9\u05DC\u05D5\u05DD", "\u05E4\u05E1\u05D9\u05E7", "five", "today", "dana@x.io", "don't", "it's", "one",
        "this", "a", "p", "m", "walked", "\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD", "word", "caf\u00E9"};
    static const std::vector<std::string> separators = {" ", " ", " ", ", ", ". ", "\n", "? ", " - ", "! "};
    std::uniform_int_distribution<std::size_t> length(1, 40), word(0, words.size() - 1), sep(0, separators.size() - 1);
    std::string text;
    const std::size_t n = length(random);
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) text += separators[sep(random)];
        text += words[word(random)];
    }
    return text;
}

// The rewrite a model might give: words dropped, swapped for others, sentences run together.
std::string mutated(const std::string& text, std::mt19937& random) {
    std::string out = text;
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<std::size_t> at(0, out.size());
    for (int step = 0; step < 3; ++step) {
        const std::size_t pos = std::min(at(random), out.size());
        switch (kind(random)) {
            case 0: out.insert(pos, " 7 "); break;
            case 1: out.insert(pos, " the dog "); break;
            case 2: {
                const auto space = out.find(' ', pos);
                if (space != std::string::npos) out.erase(pos, space - pos);
                break;
            }
            default: {
                const auto dot = out.find(". ", pos);
                if (dot != std::string::npos) out.replace(dot, 2, " and ");
            }
        }
    }
    return out.empty() ? "x" : out;
}

TEST(RejectionReason, AcceptsEveryTextAgainstItselfAndRepairsOnlyIntoAcceptedText) {
    std::mt19937 random(2026);
    const auto formattings = every_formatting();
    for (int round = 0; round < 200; ++round) {
        const std::string text = generated_text(random);
        for (const auto check : every_check)
            for (const auto& f : formattings)
                ASSERT_EQ(reason_of(text, text, f, check), "accept") << text;
        const std::string rewrite = mutated(text, random);
        for (const auto check : every_check) {
            const Formatting f = formattings[static_cast<std::size_t>(round) % formattings.size()];
            const auto repaired = cleanup::validation::repair::repair_polish(text, rewrite, f, check);
            if (!repaired) continue;
            EXPECT_GT(repaired->restored, 0u);
            EXPECT_EQ(reason_of(text, repaired->text, f, check), "accept") << text << " / " << repaired->text;
        }
    }
}

TEST(SameWords, AcceptsOnlyFormattingChanges) {
    struct Case {
        std::string source;
        std::string polished;
        bool spoken_punctuation;
        bool remove_fillers;
        bool same;
    };
    const Case cases[] = {
        {"hello world", "Hello, world!", false, false, true},
        {"do not go", "don't go", false, false, true},
        {"um I think so", "I think so", false, true, true},
        {"um I think so", "I think so", false, false, false},
        {"that's it question mark", "That's it?", true, false, true},
        {"that's it question mark", "That's it?", false, false, false},
        {"the word comma is short", "the word, is short", true, true, false},
        {"not comma here", "not, here", true, false, false},
        {"literal comma here", "literal, here", true, false, false},
        {"without comma here", "without, here", true, false, true},  // not a marker here, unlike the cue check
        {"three cats", "3 cats", true, true, false},
        {"hello world", "hello big world", true, true, false},
        {"hello world", "hello", true, true, false},
        {"hello world", "   ", true, true, false},
        {"hello world", std::string("hello\0world", 11), true, true, false},
        {"a comma comma b", "a,, b", true, false, true},
        {"a new line b", "a\nb", true, false, true},
        {"a new line b", "a b", true, false, false},
        {"open parenthesis x close parenthesis", "(x)", true, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanup::validation::same_words(c.source, c.polished, c.spoken_punctuation, c.remove_fillers), c.same)
            << c.source << " / " << c.polished;
    // Over eight times the source plus 8192 bytes is refused before anything is read.
    const std::string source = "go";
    EXPECT_TRUE(cleanup::validation::same_words(source, "Go" + std::string(8 * 2 + 8192 - 2, ' '), false, false));
    EXPECT_FALSE(cleanup::validation::same_words(source, "Go" + std::string(8 * 2 + 8192 - 1, ' '), false, false));
}

TEST(ModelText, ReadsTheTextRecordOnly) {
    struct Case {
        std::string reply;
        std::optional<std::string> text;  // none: the first message
    };
    const Case cases[] = {
        {R"({"text":"Hello"})", "Hello"},
        {R"(["Hello"])", "Hello"},
        {" \n\t{\"text\" : \" spaced \\n\"}\r\n", " spaced \n"},
        {"Hello", std::nullopt},
        {R"("Hello")", std::nullopt},
        {R"({"text":"a","extra":1})", std::nullopt},
        {R"({"text":"a","text":"b"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"text":5})", std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"text":"a"} x)", std::nullopt},
        {R"({"text":"a")", std::nullopt},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {"{\"text\":\"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = check_model_text(c.reply);
        if (c.text) {
            ASSERT_TRUE(result) << c.reply;
            EXPECT_EQ(*result, *c.text) << c.reply;
            continue;
        }
        ASSERT_FALSE(result) << c.reply;
        EXPECT_EQ(result.error(), api::ApiError::make(api::ErrorCode::invalid_provider_response,
                                                      "The text model returned an invalid result. Original text is retained.", true))
            << c.reply;
    }
    const auto excessive = api::ApiError::make(api::ErrorCode::invalid_provider_response,
                                               "The text model returned empty or excessive output.", true);
    const std::string replies[] = {R"({"text":"   "})", R"({"text":"a\u0000b"})", R"({"text":""})",
                                   "{\"text\":\"" + std::string(400'001, 'a') + "\"}"};
    for (const auto& reply : replies) {
        const auto result = check_model_text(reply);
        ASSERT_FALSE(result) << reply.substr(0, 40);
        EXPECT_EQ(result.error(), excessive) << reply.substr(0, 40);
    }
    const auto largest = check_model_text("{\"text\":\"" + std::string(400'000, 'a') + "\"}");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 400'000u);
}

}  // namespace
