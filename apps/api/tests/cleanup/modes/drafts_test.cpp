// Draft identity, the key-level match of a final request and the reuse history.
#include "cleanup/modes/drafts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace cleanup::modes;

ProcessingAttempt attempt_with(std::string raw) {
    ProcessingAttempt attempt;
    attempt.profile.kind = ModeKind::super;
    attempt.profile.id = "super";
    attempt.request.context.application = "Editor";
    attempt.raw_text = std::move(raw);
    attempt.glossary.terms = {"Sorvane"};
    return attempt;
}

TEST(DraftKey, IsTheSixPartsInOrder) {
    auto attempt = attempt_with("hello");
    const auto key = drafts::draft_key_for(attempt, {});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->front(), '[');
    EXPECT_NE(key->find(",{\"application\":\"Editor\",\"selected_text\":\"\",\"clipboard\":\"\"},\"hello\","),
              std::string::npos)
        << *key;
    EXPECT_NE(key->find(",5,{\"terms\":[\"Sorvane\"]"), std::string::npos) << *key;
}

TEST(DraftMatches, Table) {
    struct Case {
        const char* name;
        std::string draft_input, final_text;
        bool same_request;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"exact", "see you soon", "see you soon", true, true},
        {"one added full stop", "see you soon", "see you soon.", true, true},
        {"one added question mark", "see you soon", "see you soon?", true, true},
        {"an added comma", "see you soon", "see you soon,", true, false},
        {"two added marks", "see you soon", "see you soon!!", true, false},
        {"a changed word", "see you soon", "see you later", true, false},
        {"a shorter final", "see you soon", "see you", true, false},
        {"another context", "see you soon", "see you soon", false, false},
    };
    for (const auto& c : cases) {
        const auto draft = attempt_with(c.draft_input);
        const auto key = drafts::draft_key_for(draft, {});
        ASSERT_TRUE(key);
        auto final_attempt = attempt_with(c.final_text);
        if (!c.same_request) final_attempt.request.context.clipboard = "copied";
        EXPECT_EQ(drafts::draft_matches(*key, c.draft_input, final_attempt, {}), c.matches) << c.name;
    }
}

TEST(DraftHistory, WorthStartingWhileFewOrHalfReused) {
    drafts::DraftHistory history;
    for (int i = 0; i < 3; ++i) drafts::record_reuse(history, false);
    EXPECT_TRUE(drafts::drafts_worth_starting(history));  // three outcomes
    drafts::record_reuse(history, false);
    EXPECT_FALSE(drafts::drafts_worth_starting(history));
    for (int i = 0; i < 4; ++i) drafts::record_reuse(history, true);
    EXPECT_TRUE(drafts::drafts_worth_starting(history));  // 4 of 8
    for (int i = 0; i < 4; ++i) drafts::record_reuse(history, false);
    EXPECT_EQ(history.reused.size(), 10u);
    EXPECT_FALSE(drafts::drafts_worth_starting(history));  // 4 of 10 after two oldest dropped
    drafts::record_reuse(history, true);
    EXPECT_TRUE(drafts::drafts_worth_starting(history));  // 5 of 10
}

}  // namespace
