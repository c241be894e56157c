// The plain span cleanup with stand-ins for the vocabulary pass and the text-model client.
#include "cleanup/text.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using cleanup::text::CleanupServices;
using cleanup::text::TextSegment;
using cleanup::text::VocabularyPiece;
using Kind = TextSegment::Kind;

TEST(ProtectedWords, SplitAtWordsHoldingAt) {
    struct Case {
        std::string text;
        std::vector<TextSegment> segments;
    };
    const Case cases[] = {
        {"ping @team tomorrow", {{Kind::plain, "ping "}, {Kind::protected_word, "@team"}, {Kind::plain, " tomorrow"}}},
        {"@lead hi", {{Kind::protected_word, "@lead"}, {Kind::plain, " hi"}}},
        {"@one   @two", {{Kind::protected_word, "@one"}, {Kind::plain, "   "}, {Kind::protected_word, "@two"}}},
        {"mail a@b, or c@ and @",
         {{Kind::plain, "mail "}, {Kind::protected_word, "a@b,"}, {Kind::plain, " or "}, {Kind::protected_word, "c@"},
          {Kind::plain, " and "}, {Kind::protected_word, "@"}}},
        {"", {}},
        {"  ", {{Kind::plain, "  "}}},
        {"plain text", {{Kind::plain, "plain text"}}},
        {"x\u00A0@y\u3000z", {{Kind::plain, "x\u00A0"}, {Kind::protected_word, "@y"}, {Kind::plain, "\u3000z"}}},
        {" a@b ", {{Kind::plain, " "}, {Kind::protected_word, "a@b"}, {Kind::plain, " "}}},
    };
    for (const auto& c : cases) {
        const auto segments = cleanup::text::split_protected(c.text);
        EXPECT_EQ(segments, c.segments) << c.text;
        std::string joined;
        for (const auto& s : segments) joined += s.text;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(ProtectedWords, RebuiltSegmentsKeepTheirOwnWhitespace) {
    const std::vector<std::string> replies = {"  Tomorrow.\n", "Ping"};
    std::size_t next = 0;
    EXPECT_EQ(cleanup::text::rebuild_segment({Kind::protected_word, "@team"}, replies, next), "@team");
    EXPECT_EQ(cleanup::text::rebuild_segment({Kind::plain, " \n "}, replies, next), " \n ");
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(cleanup::text::rebuild_segment({Kind::plain, " tomorrow\u00A0"}, replies, next), " Tomorrow.\u00A0");
    EXPECT_EQ(cleanup::text::rebuild_segment({Kind::plain, "ping"}, replies, next), "Ping");
    EXPECT_EQ(next, 2u);
}

// A vocabulary pass that leaves the whole text as one plain piece.
api::Result<std::vector<VocabularyPiece>> one_plain_piece(std::string_view text, const vocabulary::Vocabulary&) {
    return std::vector<VocabularyPiece>{{false, std::string(text)}};
}

std::string replace_plain(const std::vector<VocabularyPiece>& pieces, std::vector<std::string> texts) {
    std::string out;
    std::size_t next = 0;
    for (const auto& piece : pieces) out += piece.is_protected ? piece.text : texts.at(next++);
    return out;
}

// A fake span formatter: records what it was sent and answers through `answer`.
struct FakeFormatter {
    std::vector<std::vector<std::string>> requests;
    std::function<api::Result<std::vector<std::string>>(const std::vector<std::string>&)> answer;
};

CleanupServices services_with(FakeFormatter& formatter) {
    CleanupServices services;
    services.apply_vocabulary = one_plain_piece;
    services.replace_plain_pieces = replace_plain;
    services.format_spans = [&formatter](providers::ModelSelection,
                                         std::vector<std::string> spans) -> rt::Task<api::Result<std::vector<std::string>>> {
        formatter.requests.push_back(spans);
        co_return formatter.answer(spans);
    };
    return services;
}

class CleanTranscript : public ::testing::Test {
protected:
    api::Result<std::string> clean(std::string text, const CleanupServices& services) {
        return rt::block_on(runtime_, cleanup::text::clean_transcript(std::move(text), {}, selection_, services));
    }
    FakeFormatter formatter_;
    providers::ModelSelection selection_{providers::ProviderId::openai, "gpt-test"};
    rt::Runtime runtime_{1};
};

api::ApiError invalid(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::invalid_provider_response, std::string(message), true);
}

TEST_F(CleanTranscript, SendsOnlyPlainSpansAndPutsProtectedWordsBack) {
    formatter_.answer = [](const std::vector<std::string>&) {
        return std::vector<std::string>{"Ping", "  Tomorrow.\n"};
    };
    const auto cleaned = clean("ping @team tomorrow", services_with(formatter_));
    ASSERT_TRUE(cleaned) << cleaned.error().message;
    EXPECT_EQ(*cleaned, "Ping @team Tomorrow.");
    ASSERT_EQ(formatter_.requests.size(), 1u);
    EXPECT_EQ(formatter_.requests[0], (std::vector<std::string>{"ping ", " tomorrow"}));
}

TEST_F(CleanTranscript, CallsNoModelWithoutSpans) {
    formatter_.answer = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
    for (const std::string text : {"", "   ", "@one   @two"}) {
        const auto cleaned = clean(text, services_with(formatter_));
        ASSERT_TRUE(cleaned) << text;
        EXPECT_EQ(*cleaned, text);
    }
    EXPECT_TRUE(formatter_.requests.empty());
}

TEST_F(CleanTranscript, RefusesTextsOver100000BytesBeforeTheVocabulary) {
    formatter_.answer = [](const std::vector<std::string>& spans) { return spans; };
    auto services = services_with(formatter_);
    int vocabulary_calls = 0;
    services.apply_vocabulary = [&](std::string_view text, const vocabulary::Vocabulary& v) {
        ++vocabulary_calls;
        return one_plain_piece(text, v);
    };
    const auto too_long = clean(std::string(100'001, 'a'), services);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), api::ApiError::make(api::ErrorCode::unsupported_capability,
                                                    "Cleanup supports at most 100,000 UTF-8 text bytes per request. "
                                                    "The complete original transcript is retained.",
                                                    false));
    EXPECT_EQ(vocabulary_calls, 0);
    const auto largest = clean(std::string(100'000, 'a'), services);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 100'000u);
}

TEST_F(CleanTranscript, RejectsTheWholeReplyOnItsFirstFault) {
    struct Case {
        std::string text;
        std::vector<std::string> replies;
        std::optional<api::ApiError> error;  // none: accepted
    };
    const std::string span = "so um we go";  // 11 bytes: at most 161 back
    const Case cases[] = {
        {"a @x b @y c", {"A", "B"}, invalid(cleanup::text::span_count_message)},
        {"a @x b", {"A", "B", "C"}, invalid(cleanup::text::span_count_message)},
        {span, {"So, um, we go" + std::string(161 - 13, ' ')}, std::nullopt},
        {span, {"So, um, we go" + std::string(162 - 13, ' ')}, invalid(cleanup::text::excessive_message)},
        {span, {"So, we go."}, invalid(cleanup::text::changed_message)},  // fillers are not removable here
        {"a @x b", {"A", "B!"}, std::nullopt},
        {"a @x b", {"A", "Be"}, invalid(cleanup::text::changed_message)},
        {"a @x b", {"A, " + std::string(300, 'b'), "B"}, invalid(cleanup::text::excessive_message)},
    };
    for (const auto& c : cases) {
        formatter_.answer = [&c](const std::vector<std::string>&) { return c.replies; };
        const auto cleaned = clean(c.text, services_with(formatter_));
        if (!c.error) {
            EXPECT_TRUE(cleaned) << c.text << ": " << cleaned.error().message;
            continue;
        }
        ASSERT_FALSE(cleaned) << c.text << " gave " << *cleaned;
        EXPECT_EQ(cleaned.error(), *c.error) << c.text;
    }
    EXPECT_EQ(cleanup::text::changed_message,
              "Cleanup changed protected content or could not be validated. Its output was rejected; the original text "
              "is available.");
}

TEST_F(CleanTranscript, PassesVocabularyAndModelFailuresOnUnchanged) {
    const auto model_error = api::ApiError{api::ErrorCode::rate_limited, "Slow down.", true, 1500};
    formatter_.answer = [&](const std::vector<std::string>&) { return base::fail(model_error); };
    auto cleaned = clean("hello", services_with(formatter_));
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error(), model_error);

    auto services = services_with(formatter_);
    const auto vocabulary_error = vocabulary::limits_error();
    services.apply_vocabulary = [&](std::string_view, const vocabulary::Vocabulary&)
        -> api::Result<std::vector<VocabularyPiece>> { return base::fail(vocabulary_error); };
    cleaned = clean("hello", services);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error(), vocabulary_error);
}

// Whatever the transcript, every vocabulary piece and every word holding @ comes back byte for byte,
// and only the letter case of the plain words changes when the model only changes case.
TEST_F(CleanTranscript, ReturnsEveryProtectedPieceAndWordUnchanged) {
    std::mt19937 random(26);
    const std::vector<std::string> words = {"hello", "um", "dana@x.io", "@team", "we", "go", "\u05E9\u05DC\u05D5\u05DD", "5", "a@"};
    const std::vector<std::string> spaces = {" ", "  ", "\n", "\u00A0", " \t"};
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1), space(0, spaces.size() - 1), count(0, 12);
    formatter_.answer = [](const std::vector<std::string>& spans) {
        std::vector<std::string> replies;
        for (auto s : spans) {
            for (char& ch : s)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            replies.push_back(" " + s + "\n");
        }
        return replies;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<VocabularyPiece> pieces;
        std::string text;
        const std::size_t n = count(random) + 1;
        for (std::size_t k = 0; k < n; ++k) {
            VocabularyPiece piece{k % 3 == 1, ""};
            const std::size_t m = count(random);
            for (std::size_t j = 0; j < m; ++j) piece.text += spaces[space(random)] + words[word(random)];
            text += piece.text;
            pieces.push_back(std::move(piece));
        }
        auto services = services_with(formatter_);
        services.apply_vocabulary = [&](std::string_view, const vocabulary::Vocabulary&)
            -> api::Result<std::vector<VocabularyPiece>> { return pieces; };
        const auto cleaned = clean(text, services);
        ASSERT_TRUE(cleaned) << text << ": " << cleaned.error().message;
        ASSERT_EQ(cleaned->size(), text.size()) << text;
        std::size_t at = 0;
        for (const auto& piece : pieces) {
            const auto got = cleaned->substr(at, piece.text.size());
            if (piece.is_protected) {
                EXPECT_EQ(got, piece.text) << text;
            } else {
                for (const auto& segment : cleanup::text::split_protected(piece.text)) {
                    const auto offset = static_cast<std::size_t>(segment.text.data() - piece.text.data());
                    if (segment.kind == Kind::protected_word) {
                        EXPECT_EQ(got.substr(offset, segment.text.size()), segment.text) << text;
                    }
                }
            }
            at += piece.text.size();
        }
    }
}

}  // namespace
