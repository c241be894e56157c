// Model-written punctuation made plain, case by case.
#include "cleanup/text.h"
#include "lib/words.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using cleanup::text::normalize_punctuation;

const std::string em = "\xE2\x80\x94";
const std::string en = "\xE2\x80\x93";

TEST(PlainPunctuation, dashes_quotes_and_hyphens_become_plain) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text, untouched \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x90 \xE2\x80\x92 \xE2\x80\x95 \xE2\x88\x92",
         "plain text, untouched \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x90 \xE2\x80\x92 \xE2\x80\x95 \xE2\x88\x92"},
        {"word " + em + " other", "word, other"},
        {"word" + en + "other", "word, other"},
        {"1990" + en + "1995", "1990-1995"},
        {"1990 " + en + " 1995", "1990, 1995"},
        {"Done. " + em + " Next", "Done. Next"},
        {"Really? " + em + "yes", "Really? yes"},
        {em + " item", "- item"},
        {"first\n" + em + " item", "first\n- item"},
        {"word " + em, "word,"},
        {"word " + em + "\nnext", "word,\nnext"},
        {"a " + em + " " + em + " b", "a, b"},
        {"a" + em + em + "b", "a, b"},
        {"don\xE2\x80\x99t \xE2\x80\x98so\xE2\x80\x99", "don't 'so'"},
        {"e\xE2\x80\x91mail", "e-mail"},
        {"tab\t" + em + "\tthen", "tab, then"},
        {"keeps \xFF invalid " + em + " bytes", "keeps \xFF invalid, bytes"},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D " + em + " \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D, \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D"},
        {"x " + em + "\xC2\xA0y", "x,\xC2\xA0y"},
        // Broken and foreign sequences around the changed ones stay as they are.
        {"cut \xE2", "cut \xE2"},
        {"cut \xE2\x80", "cut \xE2\x80"},
        {"\xE2\xE2\x80\x99", "\xE2'"},
        {"\xF0" + em + "x", "\xF0, x"},
        {"price \xE2\x82\xAC" "5 " + em + " \xF0\x9F\x98\x80", "price \xE2\x82\xAC" "5, \xF0\x9F\x98\x80"},
        {std::string(5000, 'a') + em + std::string(5000, 'b'), std::string(5000, 'a') + ", " + std::string(5000, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_punctuation(c.input), c.expected) << c.input;
}


// The same rules, one code point at a time with nothing skipped, as the scan is checked against.
std::string reference_normalize(std::string_view text) {
    const auto decode = [&](std::size_t at) -> std::pair<char32_t, std::size_t> {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
        // Only three-byte forms matter to the rules; anything else stands for itself.
        if (b(0) >= 0xE0 && b(0) < 0xF0 && at + 3 <= text.size() && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
            return {static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
        return {0xFFFFFFFF, 1};
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, length] = decode(i);
        if (c == 0x2018 || c == 0x2019) {
            out += '\'';
        } else if (c == 0x2011) {
            out += '-';
        } else if (c == 0x2013 || c == 0x2014) {
            std::size_t next = i + length;
            if (!out.empty() && digit(out.back()) && next < text.size() && digit(text[next])) {
                out += '-';
            } else {
                while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
                if (out.empty() || out.back() == '\n')
                    out += '-';
                else if (std::string_view(",.:;!?").find(out.back()) == std::string_view::npos)
                    out += ',';
                while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
                if (next < text.size()) {
                    std::size_t after = next;
                    if (!lib::words::is_white_space(lib::words::next_code_point(text, after))) out += ' ';
                }
            }
            i = next;
            continue;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

TEST(PlainPunctuation, matches_a_plain_per_character_pass_on_random_text) {
    const std::vector<std::string> pieces = {
        "a", "Z", "7", "0", " ", "  ", "\t", "\n", ",", ".", "?", ";", "-", "abcdefghijklmnopqrstuvw",
        em, en, "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x91", "\xE2\x80\x9C", "\xE2\x80\x90",
        "\xE2\x82\xAC", "\xE2", "\xE2\x80", "\x80", "\xFF", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8",
        "\xD7\xA9", "\xF0\x9F\x98\x80", "\xF0",
    };
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 60);
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        for (int n = count(random); n > 0; --n) input += pieces[pick(random)];
        // Cut at any byte, so that sequences break at the end as well.
        if (!input.empty() && round % 3 == 0) input.resize(std::uniform_int_distribution<std::size_t>(0, input.size())(random));
        ASSERT_EQ(normalize_punctuation(input), reference_normalize(input)) << input;
    }
}

// Long texts, so that the changes fall on every offset of the blocks the scan works in, at their
// edges and in the last bytes before the end, with unchanged runs both shorter and longer than a
// block between them.
TEST(PlainPunctuation, matches_a_plain_per_character_pass_on_long_text) {
    const std::vector<std::string> pieces = {
        "a", "9", " ", "\t", "\n", ".", em, en, "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x91", "\xE2\x80\x9C",
        "\xE2", "\xE2\x80", "\xC2\xA0", "\xE3\x80\x80", "\xF0\x9F\x98\x80", "  \t ",
        "the quick brown fox", std::string(31, 'r'), std::string(33, 's'), std::string(64, 'l'), std::string(100, ' '),
    };
    std::mt19937 random(20261218);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(20, 400);
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        for (int n = count(random); n > 0; --n) input += pieces[pick(random)];
        if (round % 2 == 0) input.resize(std::uniform_int_distribution<std::size_t>(0, input.size())(random));
        ASSERT_EQ(normalize_punctuation(input), reference_normalize(input)) << input;
    }
}

}  // namespace
