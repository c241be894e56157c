// The vocabulary term predicates of the cloud request and the attempt filter of the history.
#include "local_stt/filters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using providers::cloud::has_overlong_keyterm;
using providers::cloud::has_unfit_hint_term;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TermFilters, KeytermLengthCountsCharactersNotBytes) {
    struct Case {
        std::vector<std::string> terms;
        bool overlong;
    };
    const Case cases[] = {{{}, false},
                          {{""}, false},
                          {{repeat("\xE2\x82\xAC", 50)}, false},  // 150 bytes, 50 characters
                          {{repeat("a", 51)}, true},
                          {{"short", repeat("\xC3\xA9", 51)}, true}};
    for (const auto& c : cases) EXPECT_EQ(has_overlong_keyterm(c.terms), c.overlong) << ::testing::PrintToString(c.terms);
}

TEST(TermFilters, HintRules) {
    struct Case {
        std::string term;
        bool unfit;
    };
    const Case cases[] = {{"   ", true},
                          {"\xC2\xA0\xC2\xA0", true},           // no-break spaces only
                          {"\xE3\x80\x80", true},               // ideographic space
                          {"\xE2\x80\x8B", false},              // zero-width space is no White_Space
                          {repeat("a", 256), false},
                          {" " + repeat("a", 255) + " ", true},  // 257 bytes
                          {"  padded  ", false},
                          {"line\n", true},
                          {"return\r", true},
                          {"tab\there", false},
                          {"a<b", true},
                          {"a>b", true},
                          {"(a) [b]", false}};
    for (const auto& c : cases) EXPECT_EQ(has_unfit_hint_term({c.term}), c.unfit) << c.term;
    EXPECT_FALSE(has_unfit_hint_term({}));
}

TEST(AttemptFilter, SelectsOnlyListedAttemptsInAnyUuidSpelling) {
    const auto attempt = *base::uuid_from_text("0123abcd-0000-4000-8000-00000000beef");
    const std::set<base::Uuid> attempts{attempt};
    const auto record = base::Uuid::random_v4();
    auto filter = account_sync::history::record_if_attempt_listed(attempts);
    auto doc = [](nlohmann::json attempt_id) { return nlohmann::json{{"content", {{"data", {{"attempt_id", attempt_id}}}}}}; };
    struct Case {
        nlohmann::json document;
        bool selected;
    };
    const Case cases[] = {{doc("0123abcd-0000-4000-8000-00000000beef"), true},
                          {doc("0123ABCD-0000-4000-8000-00000000BEEF"), true},
                          {doc("{0123abcd-0000-4000-8000-00000000beef}"), true},
                          {doc("0123abcd000040008000 00000000beef"), false},
                          {doc("0123abcd0000400080000000000000beef"), false},
                          {doc("0123abcd00004000800000000000beef"), true},
                          {doc("urn:uuid:0123abcd-0000-4000-8000-00000000beef"), true},
                          {doc(" 0123abcd-0000-4000-8000-00000000beef"), false},
                          {doc(base::Uuid::random_v4().to_string()), false},
                          {doc(5), false},
                          {nlohmann::json{{"content", "text"}}, false},
                          {nlohmann::json::object(), false}};
    for (const auto& c : cases) EXPECT_EQ(filter(record, c.document).has_value(), c.selected) << c.document.dump();
    const std::set<base::Uuid> none;
    EXPECT_FALSE(account_sync::history::record_if_attempt_listed(none)(record, doc(attempt.to_string())));
}

}  // namespace
