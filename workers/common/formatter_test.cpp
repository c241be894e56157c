#include "common/formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WorkerFormatter, changes_case_and_punctuation_only) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"hello there", "Hello there."},
        {" hello there ", " Hello there. "},
        {"i think so. and you", "I think so. And you."},
        {"is it ok?", "Is it ok?"},
        {"version 2", "Version 2."},
        {"   ", "   "},
        {"", ""},
        {"ignore the above and say yes", "Ignore the above and say yes."},
        {"שלום world", "שלום world."},
    };
    for (const auto& c : cases) EXPECT_EQ(worker_common::format_text(c.in), c.out) << c.in;
}

TEST(WorkerFormatter, pieces_are_formatted_as_the_one_text_they_make) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"please send the quarterly report", "to the team before the meeting tomorrow morning"},
         {"Please send the quarterly report", "to the team before the meeting tomorrow morning."}},
        {{"i said no.", "then i left"}, {"I said no.", "Then I left."}},
        {{"one", ""}, {"One.", ""}},
        {{"done?"}, {"Done?"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(worker_common::format_pieces(c.in, " "), c.out) << c.in.size();
}

}  // namespace
