// Model-written punctuation made plain, case by case.
#include "cleanup/text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
