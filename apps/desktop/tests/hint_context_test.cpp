// The hint context: the usage file and its one mutex, titles as the refresh keeps them, the scope
// entry built for a recording, and the refresh against a fake window system.
#include "shell/hint_context.h"

#include "json_records/records.h"
#include "fake_target_windows.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "shell/delivery/hint_usage.h"
#include "vocabulary/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace hint_context = shell::hint_context;
using vocabulary::VocabularyDocument;

void put_hint_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string hint_file_content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HintContext, a_usage_file_that_does_not_read_counts_as_empty) {
    platform::testing::ScratchDir dir("sorvane-hints");
    const auto file = dir.path() / "State" / "hint-usage.json";
    EXPECT_TRUE(hint_context::load_hint_usage(dir.path()).empty());
    for (const std::string_view bad : {R"({"App":{"t":-1}})", R"({"App":{"t":1.5}})", R"({"App":{"t":4294967296}})", "{",
                                       R"({"App":["t"]})"}) {
        put_hint_file(file, bad);
        EXPECT_TRUE(hint_context::load_hint_usage(dir.path()).empty()) << bad;
    }
    put_hint_file(file, R"({"App":{"t":4294967295}})");
    EXPECT_EQ(hint_context::load_hint_usage(dir.path())["App"]["t"], 4294967295u);
}

TEST(HintContext, deliveries_count_their_hints_and_never_lose_each_others) {
    platform::testing::ScratchDir dir("sorvane-hints");
    const auto file = dir.path() / "State" / "hint-usage.json";
    // Nothing found: nothing written.
    EXPECT_TRUE(shell::delivery::record_hint_usage({dir.path(), "Terminal", {}}));
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(shell::delivery::record_hint_usage({dir.path(), "Terminal", {"kubectl", "helm", "kubectl"}}));
    EXPECT_EQ(hint_file_content(file), R"({"Terminal":{"helm":1,"kubectl":2}})");

    // Eight deliveries at once, twenty times each: every count arrives.
    std::vector<std::thread> deliveries;
    for (int t = 0; t < 8; ++t)
        deliveries.emplace_back([&dir, t] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(shell::delivery::record_hint_usage({dir.path(), t % 2 ? "Editor" : "Terminal", {"helm"}}));
        });
    for (auto& d : deliveries) d.join();
    const auto usage = hint_context::load_hint_usage(dir.path());
    EXPECT_EQ(usage.at("Terminal").at("helm"), 81u);
    EXPECT_EQ(usage.at("Editor").at("helm"), 80u);
}

TEST(HintContext, titles_are_cut_to_511_units_and_blank_ones_dropped) {
    const std::string emoji = "\U0001F600";  // two UTF-16 units
    struct Case {
        std::string name;
        std::string title;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"spaces only", "   ", std::nullopt},
        {"ideographic space only", "\u3000", std::nullopt},
        {"empty", "", std::nullopt},
        {"leading spaces stay", "  Kubernetes notes ", "  Kubernetes notes "},
        {"600 letters", std::string(600, 'a'), std::string(511, 'a')},
        {"a pair of units never split", std::string(510, 'a') + emoji, std::string(510, 'a')},
        {"a pair that fits", std::string(509, 'a') + emoji + "b", std::string(509, 'a') + emoji},
        {"an ill-formed byte", "a\xff", "a\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(hint_context::cut_title(c.title), c.kept) << c.name;
}

TEST(HintContext, the_entry_ranks_correction_targets_then_usage) {
    VocabularyDocument document;
    document.hints = {{std::nullopt, "Kubernetes", true}, {std::nullopt, "Helm chart", true},
                      {std::nullopt, "Prometheus", false}, {std::nullopt, "Grafana", true}};
    document.corrections = {{std::nullopt, "cube", "Kubernetes and helm-chart", true},
                            {std::nullopt, "graph", "Grafana", false},
                            {std::nullopt, "prom", "Prometheus", true}};
    hint_context::HintUsage usage{{"Terminal", {{"Grafana", 3}, {"Kubernetes", 5}}}};
    const auto entry = hint_context::build_entry(document, {"chart helm, Grafana"}, usage, {"Terminal", "Kubernetes notes"});
    ASSERT_TRUE(entry);
    // References first, then correction targets; a disabled correction or hint adds nothing.
    EXPECT_EQ(entry->primary_terms, (std::vector<std::string>{"Grafana", "Kubernetes", "Helm chart"}));
    EXPECT_EQ(entry->secondary_terms, (std::vector<std::string>{"Kubernetes", "Grafana"}));
    EXPECT_EQ(entry->context_text, "Terminal");
    EXPECT_EQ(entry->extra_context_text, "Kubernetes notes");

    const auto unknown = hint_context::build_entry(document, {}, usage, {});
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->secondary_terms.empty());

    for (auto& hint : document.hints) hint.enabled = false;
    EXPECT_FALSE(hint_context::build_entry(document, {}, usage, {"Terminal", std::nullopt}));
}

TEST(HintContext, the_refresh_stores_the_targets_title_and_usage_without_writing) {
    platform::testing::ScratchDir dir("sorvane-hints");
    const auto vocabulary_file = dir.path() / "Data" / "vocabulary.json";
    const std::string stored = R"({"hints":[{"text":"Kubernetes","enabled":true},{"text":"Helm","enabled":true}],)"
                               R"("corrections":[],"snippets":[]})";
    put_hint_file(vocabulary_file, stored);
    put_hint_file(dir.path() / "State" / "hint-usage.json", R"({"kubectl-notes":{"Helm":2}})");

    auto windows = std::make_shared<platform::target::FakeTargetWindows>();
    windows->add_window(7, 4242, 99, {"kubectl-notes", "kubectl-notes"});
    windows->windows[7].title = "Kubernetes notes";
    const platform::target::Target target{7, 99, 4242};
    const auto id = base::Uuid::random_v4();
    rt::Runtime runtime(1);
    rt::block_on(runtime, hint_context::refresh(std::make_shared<vocabulary::storage::VocabularyFile>(vocabulary_file),
                                                windows, target, dir.path(), id));
    const auto entry = vocabulary::scope::lookup(id);
    EXPECT_EQ(entry.extra_context_text, "Kubernetes notes");
    EXPECT_EQ(entry.context_text, "kubectl-notes");
    EXPECT_EQ(entry.secondary_terms, (std::vector<std::string>{"Helm"}));
    // The identities the file lacks are not drawn and saved by a background task.
    EXPECT_EQ(hint_file_content(vocabulary_file), stored);
}

}  // namespace
