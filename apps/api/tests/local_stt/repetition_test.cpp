#include "local_stt/repetition.h"
#include "local_stt/text.h"

#include <gtest/gtest.h>

namespace {

using namespace local_stt::repetition;

TEST(LoopControl, DetectsAndCollapsesTheExamples) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> repeats;
        std::string collapsed;
    };
    const Case cases[] = {
        {"I think I think I think I think so.", 4, "I think so."},
        {"no no no", std::nullopt, ""},
        {"no no no no", 4, "no"},
        {"yes sir yes sir yes sir", 3, "yes sir"},
        {"yes sir yes sir", std::nullopt, ""},
        {"Go. go, GO! go", 4, "Go"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto loop = detect_loop(c.text);
        ASSERT_EQ(loop.has_value(), c.repeats.has_value()) << c.text;
        if (!loop) continue;
        EXPECT_EQ(loop->repeats, *c.repeats) << c.text;
        EXPECT_EQ(collapse_loop(c.text, *loop), c.collapsed) << c.text;
    }
}

TEST(LoopControl, EqualCoverageGoesToTheEarlierRunAndLongerCoverageWins) {
    // Both runs cover four words; the first one is kept.
    auto loop = detect_loop("a a a a x b b b b");
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->keep_end, 1u);
    EXPECT_EQ(loop->run_end, 7u);
    // Five repeats of "b" cover more than four of "a".
    loop = detect_loop("a a a a x b b b b b");
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->repeats, 5u);
    EXPECT_EQ(loop->keep_end, 11u);
}

// The definition as written: every start, every length, the strictly larger coverage wins.
std::optional<RecognitionLoop> reference_loop(const std::string& text) {
    auto t = tokenize(text);
    const std::size_t n = t.size();
    std::optional<RecognitionLoop> best;
    std::size_t best_f = 0;
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t k = 1; k <= 8 && b + 2 * k <= n; ++k) {
            std::size_t d = 1;
            auto same = [&](std::size_t x) {
                for (std::size_t i = 0; i < k; ++i)
                    if (t[b + i].word != t[x + i].word) return false;
                return true;
            };
            while (b + k * (d + 1) <= n && same(b + k * d)) ++d;
            if (!(d >= 4 || (k >= 2 && d >= 3))) continue;
            if (!best || d * k > best_f) {
                best_f = d * k;
                best = RecognitionLoop{t[b + k - 1].end, t[b + d * k - 1].end, d};
            }
        }
    return best;
}

TEST(LoopControl, LinearScanChoosesWhatTheFullScanChooses) {
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    const char* words[] = {"a", "b", "c"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = 1 + static_cast<int>(next() % 40);
        std::string last;
        for (int i = 0; i < length; ++i) {
            // Repeat whole stretches often, so runs, rotations and overlaps all appear.
            const std::string word = (next() % 3 == 0 && !last.empty()) ? last : words[(next() >> 8) % 3];
            text += (i ? " " : "") + word;
            last = word;
        }
        EXPECT_EQ(detect_loop(text), reference_loop(text)) << text;
    }
}

TEST(LoopControl, TokensFollowTheWordCharacterRule) {
    auto tokens = tokenize("Thank\u2019s DON'T 42x, é");
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0].word, "thank\u2019s");
    EXPECT_EQ(tokens[1].word, "don't");
    EXPECT_EQ(tokens[2].word, "42x");
    EXPECT_EQ(tokens[3].word, "é");
}

TEST(SignOff, DropsOnlyAWholeSignOffInTheLastSecond) {
    struct Case {
        std::string last;
        double start;
        bool dropped;
    };
    const Case cases[] = {{"Thank you.", 9.2, true}, {"Thank you.", 8.9, false}, {"Thank you so much.", 9.5, false},
                          {"Bye bye.", 9.5, false},  {"You.", 9.5, true},        {"Bye!", 9.5, true},
                          {"thank\u2019s", 9.5, false}};
    for (const auto& c : cases) {
        std::vector<SegmentView> segments = {{" Hello there.", 0.0}, {c.last, c.start}};
        EXPECT_EQ(drops_sign_off(segments, 10.0), c.dropped) << c.last << " at " << c.start;
    }
    EXPECT_FALSE(drops_sign_off({{"Thank you.", 9.5}}, 10.0));  // a single segment stays
}

TEST(LineJoining, KeepsLeadingSpaceAndDropsEmptyLines) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {{"a\n\n  b  \nc", "a  b c"}, {"Hello\n world \n\nagain", "Hello world again"}, {"", ""}, {" x\ny", " x y"}};
    for (const auto& c : cases) EXPECT_EQ(local_stt::join_lines(c.in), c.out) << c.in;
}

}  // namespace
