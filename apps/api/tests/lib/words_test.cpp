#include "lib/words.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(WordSplitting, KeepsOrSplitsAtTheApostrophe) {
    struct Case {
        std::string text;
        Words with_apostrophes;
        Words without;
    };
    const Case cases[] = {
        {"It's DONE, isn't it?", {"it's", "done", "isn't", "it"}, {"it", "s", "done", "isn", "t", "it"}},
        {"don\u2019t", {"don", "t"}, {"don", "t"}},  // U+2019 separates under both
        {"  --  ", {}, {}},
        {"3,5", {"3", "5"}, {"3", "5"}},
        {"", {}, {}},
        {"'quoted'", {"'quoted'"}, {"quoted"}},
        {"ΣΟΦΟΣ שָׁלוֹם x²", {"σοφος", "שָׁלוֹם", "x²"}, {"σοφος", "שָׁלוֹם", "x²"}},  // final sigma; points; No
        {"a\xFF" "b", {"a", "b"}, {"a", "b"}},  // a malformed byte separates
        {"go go", {"go", "go"}, {"go", "go"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lib::words::words_with_apostrophes(c.text), c.with_apostrophes) << c.text;
        EXPECT_EQ(lib::words::scope_words(c.text), c.without) << c.text;
    }
}

TEST(WordSplitting, DecodingNeverReadsPastTheEnd) {
    // A truncated sequence at the very end is one replacement character.
    EXPECT_EQ(lib::words::decode("a\xE2\x82"), (std::vector<char32_t>{U'a', 0xFFFD}));
    EXPECT_EQ(lib::words::decode("\xC3"), (std::vector<char32_t>{0xFFFD}));
    EXPECT_EQ(lib::words::decode("\xC3\xA9"), (std::vector<char32_t>{0xE9}));
    std::string round;
    for (const char32_t c : lib::words::decode("x\u00E9\u05D0\u2026\U0001F600")) lib::words::append_utf8(round, c);
    EXPECT_EQ(round, "x\u00E9\u05D0\u2026\U0001F600");
}

}  // namespace
