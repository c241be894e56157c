// Hint selection for a speech prompt: token estimates, budgets, ranks from the recording's scope
// entry, the scope table's bound, and the usage counts kept per application.
#include "vocabulary/scope.h"

#include <gtest/gtest.h>

namespace {

namespace scope = vocabulary::scope;
using Hints = std::vector<std::string>;

TEST(HintScope, token_estimates_follow_runs_of_letters_and_digits) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"example", 3},     {"EXAMPLE", 4},  {"2024", 2},          {",", 1},           {"   \t\u3000", 0},
        {"GPT4o", 4},       {"Kubernetes", 4}, {"New York", 3},    {"\u05e9\u05dc\u05d5\u05dd", 2},
        {"\u0664\u0665", 2},  // non-ASCII digits cost one each
        {"", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(scope::estimate_tokens(text), expected) << text;
}

TEST(HintScope, hints_occur_as_contiguous_lower_case_words) {
    const auto text = scope::words("Deploy to NEW-york, now!");
    struct Case {
        std::string hint;
        bool occurs;
    };
    const std::vector<Case> cases = {
        {"new york", true}, {"New  York!", true}, {"york new", false}, {"deploy new", false},
        {"Deploy", true},   {"dep", false},       {"...", false},      {"now", true},
    };
    for (const auto& c : cases) EXPECT_EQ(scope::occurs_in(text, c.hint), c.occurs) << c.hint;
    EXPECT_EQ(scope::position_in({"alpha", "New-York", "new york"}, "new YORK"), 1u);
    EXPECT_EQ(scope::position_in({"alpha"}, "beta"), std::nullopt);
    EXPECT_EQ(scope::terms_in_text({"York", "Kubernetes", "deploy to"}, "deploy to York"), (Hints{"York", "deploy to"}));
}

TEST(HintScope, selection_keeps_what_fits_by_rank_in_the_users_order) {
    // "example", "element", "episode": three hints of estimate 3, cost 4 each.
    const Hints three = {"example", "element", "episode"};
    scope::ScopeEntry ranked;
    ranked.primary_terms = {"episode"};
    ranked.secondary_terms = {"element"};
    scope::ScopeEntry titled;
    titled.context_text = "Terminal";
    titled.extra_context_text = "Episode notes";
    struct Case {
        std::string name;
        Hints hints;
        scope::ScopeEntry entry;
        std::size_t budget;
        Hints selected;
    };
    const std::vector<Case> cases = {
        {"all fit at 12", three, {}, 12, three},
        {"two fit at 11, in the user's order", three, {}, 11, {"example", "element"}},
        {"ranked lists decide which two", three, ranked, 11, {"element", "episode"}},
        {"the window title outranks the lists", three, titled, 4, {"episode"}},
        {"a ranked list position orders within its rank", {"alpha", "beta", "gamma"},
         {{"gamma", "beta"}, {}, std::nullopt, std::nullopt}, 4, {"gamma"}},
        {"a hint too dear is passed over, a cheaper one still fits", {"Kubernetes", "supercalifragilistic", "k8s"},
         {}, 9, {"Kubernetes", "k8s"}},
        {"budget 0 takes nothing", three, ranked, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scope::select_hints(c.hints, c.entry, c.budget), c.selected) << c.name;
}

TEST(HintScope, the_table_keeps_the_last_32_recordings) {
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 34; ++i) ids.push_back(base::Uuid::random_v4());
    auto entry = [](int n) { return scope::ScopeEntry{{"term " + std::to_string(n)}, {}, std::nullopt, std::nullopt}; };
    EXPECT_EQ(scope::lookup(ids[0]), scope::ScopeEntry{});
    for (int i = 0; i < 32; ++i) scope::remember(ids[i], entry(i));
    scope::remember(ids[0], entry(100));  // replaced, keeps its place as the oldest
    EXPECT_EQ(scope::lookup(ids[0]), entry(100));
    scope::remember(ids[32], entry(32));  // the 33rd evicts the oldest
    EXPECT_EQ(scope::lookup(ids[0]), scope::ScopeEntry{});
    EXPECT_EQ(scope::lookup(ids[1]), entry(1));
    scope::remember(ids[0], entry(0));  // back at the end of the queue: the next eviction takes ids[2]
    EXPECT_EQ(scope::lookup(ids[1]), scope::ScopeEntry{});
    scope::remember(ids[33], entry(33));
    EXPECT_EQ(scope::lookup(ids[2]), scope::ScopeEntry{});
    EXPECT_EQ(scope::lookup(ids[0]), entry(0));
}

TEST(HintUsage, counts_rank_and_bounds) {
    scope::HintUsage usage;
    scope::record_usage(usage, "Terminal", {});
    EXPECT_TRUE(usage.empty());
    scope::record_usage(usage, "Terminal", {"kubectl", "kubectl", "helm"});
    EXPECT_EQ(usage["Terminal"]["kubectl"], 2u);
    EXPECT_EQ(scope::ranked_terms(usage, "Terminal"), (Hints{"kubectl", "helm"}));
    EXPECT_TRUE(scope::ranked_terms(usage, "Editor").empty());

    // 64 terms of count 1: a 65th new term stays only when it sorts before one of them.
    scope::HintUsage full;
    Hints sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four.push_back("t" + std::to_string(100 + i));
    scope::record_usage(full, "App", sixty_four);
    scope::record_usage(full, "App", {"zz"});
    EXPECT_EQ(full["App"].size(), 64u);
    EXPECT_FALSE(full["App"].contains("zz"));
    scope::record_usage(full, "App", {"a0"});
    EXPECT_TRUE(full["App"].contains("a0"));
    EXPECT_FALSE(full["App"].contains("t163"));

    // A 33rd application drops the smallest other total (the first name among equals), never itself.
    scope::HintUsage apps;
    for (int i = 0; i < 32; ++i) scope::record_usage(apps, "app" + std::to_string(10 + i), {"a", "b"});
    scope::record_usage(apps, "app10", {"c"});
    scope::record_usage(apps, "new", {"x"});
    EXPECT_EQ(apps.size(), 32u);
    EXPECT_TRUE(apps.contains("new"));
    EXPECT_TRUE(apps.contains("app10"));
    EXPECT_FALSE(apps.contains("app11"));
    EXPECT_TRUE(apps.contains("app12"));
}

}  // namespace
