// The execution identity of historical batches and the cleanup of one saved raw transcript.
#include "cleanup/modes/historical.h"
#include "jobs/batches/records.h"
#include "json_records/value_tree.h"
#include "mode_support.h"
#include "runtime/time.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace modes_test;
namespace historical = cleanup::modes::historical;
using cleanup::custom::CustomModel;
using cleanup::custom::Reasoning;
using providers::ModelSelection;
using providers::ProviderId;
using json = nlohmann::json;

CustomModel routed(std::string model) {
    CustomModel custom;
    custom.provider = ProviderId::openrouter;
    custom.model = std::move(model);
    custom.fast = Reasoning::low;
    custom.balanced = Reasoning::high;
    custom.only_hosts = {"groq", "together"};
    custom.ignore_hosts = {"slowhost"};
    return custom;
}

TEST(ExecutionIdentity, is_the_custom_models_and_the_prompt_version_in_byte_order) {
    EXPECT_EQ(json_records::value_to_compact(historical::execution_identity(std::vector<CustomModel>{})),
              R"({"custom_models":[],"prompt_version":5})");
    CustomModel plain;
    plain.provider = ProviderId::openai;
    plain.model = "gpt-x";
    EXPECT_EQ(json_records::value_to_compact(historical::execution_identity({routed("meta/llama"), plain})),
              R"({"custom_models":[{"balanced":"high","fast":"low","ignore_hosts":["slowhost"],"model":"meta/llama",)"
              R"("only_hosts":["groq","together"],"provider":"openrouter"},{"balanced":"provider_default",)"
              R"("fast":"provider_default","ignore_hosts":[],"model":"gpt-x","only_hosts":[],"provider":"openai"}],)"
              R"("prompt_version":5})");
}

TEST(ExecutionIdentity, any_change_to_the_routing_makes_it_differ) {
    const std::vector<CustomModel> base = {routed("a/one"), routed("b/two")};
    const json planned = historical::execution_identity(base);
    struct Case {
        const char* name;
        std::function<void(std::vector<CustomModel>&)> change;
        bool same;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](auto&) {}, true},
        {"order swapped", [](auto& m) { std::swap(m[0], m[1]); }, false},
        {"one added", [](auto& m) { m.push_back(routed("c/three")); }, false},
        {"one removed", [](auto& m) { m.pop_back(); }, false},
        {"fast level", [](auto& m) { m[0].fast = Reasoning::medium; }, false},
        {"balanced level", [](auto& m) { m[1].balanced = Reasoning::off; }, false},
        {"an allowed host", [](auto& m) { m[0].only_hosts[1] = "fireworks"; }, false},
        {"an ignored host", [](auto& m) { m[1].ignore_hosts.clear(); }, false},
        {"the model id", [](auto& m) { m[0].model = "a/one-v2"; }, false},
    };
    for (const auto& c : cases) {
        auto models = base;
        c.change(models);
        EXPECT_EQ(historical::same_identity(planned, historical::execution_identity(models)), c.same) << c.name;
    }
}

TEST(ExecutionIdentity, a_stored_copy_compares_by_kind_and_value) {
    const json current = historical::execution_identity({routed("a/one")});
    // Written with the batch and read back: equal, member order playing no part.
    jobs::batches::Batch batch;
    batch.execution_identity = current;
    auto read = json_records::read_bytes<jobs::batches::Batch>(json_records::to_compact(batch));
    ASSERT_TRUE(read) << json_records::full_message(read.error());
    EXPECT_TRUE(historical::same_identity(read->execution_identity, current));
    auto reordered = json::parse(R"({"prompt_version":5,"custom_models":[{"provider":"openrouter","only_hosts":["groq","together"],)"
                                 R"("model":"a/one","ignore_hosts":["slowhost"],"fast":"low","balanced":"high"}]})");
    EXPECT_TRUE(historical::same_identity(reordered, current));

    struct Case {
        const char* name;
        const char* stored;
    };
    const Case differ[] = {
        {"an older prompt version", R"({"custom_models":[],"prompt_version":4})"},
        {"the version as a fraction", R"({"custom_models":[],"prompt_version":5.0})"},
        {"the version as a string", R"({"custom_models":[],"prompt_version":"5"})"},
        {"a member more", R"({"custom_models":[],"prompt_version":5,"extra":null})"},
        {"null", "null"},
    };
    const json empty = historical::execution_identity(std::vector<CustomModel>{});
    EXPECT_TRUE(historical::same_identity(json::parse(R"({"custom_models":[],"prompt_version":5})"), empty));
    for (const auto& c : differ) EXPECT_FALSE(historical::same_identity(json::parse(c.stored), empty)) << c.name;
}

TEST(ExecutionIdentity, reads_the_stores_list) {
    auto store = cleanup::custom::open_store(std::nullopt, "https://127.0.0.1/api/v1");
    EXPECT_EQ(historical::execution_identity(*store), historical::execution_identity(std::vector<CustomModel>{}));
    {
        std::unique_lock lock(store->models_lock);
        store->models.push_back(routed("a/one"));
    }
    EXPECT_EQ(historical::execution_identity(*store), historical::execution_identity({routed("a/one")}));
}

ModeProfile super_with(std::optional<std::uint64_t> polish, std::optional<ModelSelection> fallback,
                       std::optional<std::uint64_t> fallback_after) {
    auto profile = with_model(profile_of(ModeKind::super));
    profile.polish_timeout_ms = polish;
    profile.fallback_model = std::move(fallback);
    profile.fallback_after_ms = fallback_after;
    return profile;
}

TEST(HistoricalDeadline, is_the_larger_of_the_fallback_start_and_the_polishing_wait) {
    const ModelSelection other{ProviderId::grok, "grok-4.6"};
    struct Case {
        const char* name;
        ModeProfile profile;
        std::uint64_t expected_ms;
    };
    const std::vector<Case> cases = {
        {"no fallback, no polishing wait", super_with(std::nullopt, std::nullopt, std::nullopt), 3000},
        {"a polishing wait of 20 s", super_with(20'000, std::nullopt, std::nullopt), 20'000},
        {"a fallback after 10 s", super_with(std::nullopt, other, 10'000), 12'000},
        {"a fallback at its default wait", super_with(std::nullopt, other, std::nullopt), 5'000},
        {"a fallback after 0.25 s", super_with(std::nullopt, other, 250), 5'000},
    };
    for (const auto& c : cases) {
        cleanup::provider::LatencyTable empty;
        EXPECT_EQ(historical::cleanup_deadline(c.profile, empty).count(), static_cast<long>(c.expected_ms)) << c.name;
    }
}

class HistoricalCleanup : public ModeFixture {
protected:
    std::vector<store::RunInput> seen;
    std::mutex seen_mutex;

    void answer(std::function<rt::Task<api::Result<std::string>>(store::RunInput)> reply) {
        modes->pipeline = [this, reply](store::RunInput input) -> rt::Task<api::Result<std::string>> {
            {
                std::lock_guard lock(seen_mutex);
                seen.push_back(input);
            }
            co_return co_await reply(std::move(input));
        };
    }
    api::Result<std::string> clean(ModeProfile profile, std::string raw, vocabulary::Vocabulary vocabulary = {}) {
        return run(historical::run_cleanup(modes, std::move(profile), std::move(raw), std::move(vocabulary)));
    }
};

TEST_F(HistoricalCleanup, runs_the_raw_text_with_the_profile_unchanged_and_no_context) {
    answer([](store::RunInput input) -> rt::Task<api::Result<std::string>> { co_return "Clean: " + input.attempt.input_text; });
    const auto profile = super_with(std::nullopt, std::nullopt, std::nullopt);
    vocabulary::Vocabulary vocabulary;
    vocabulary.hints = {"Sorvane"};
    auto cleaned = clean(profile, "the raw words", vocabulary);
    ASSERT_TRUE(cleaned) << cleaned.error().message;
    EXPECT_EQ(*cleaned, "Clean: the raw words");
    ASSERT_EQ(seen.size(), 1u);
    const auto& attempt = seen[0].attempt;
    EXPECT_EQ(attempt.job_id, Uuid{});
    EXPECT_EQ(attempt.profile, profile);
    EXPECT_EQ(attempt.raw_text, "the raw words");
    EXPECT_EQ(attempt.input_text, "the raw words");
    EXPECT_EQ(attempt.request.context, cleanup::modes::ContextSnapshot{});
    EXPECT_EQ(attempt.request.profile_id, profile.id);
    EXPECT_EQ(attempt.request.profile_revision, profile.revision);
    EXPECT_NE(attempt.request.operation_id, attempt.id);
    EXPECT_EQ(attempt.glossary.terms, std::vector<std::string>{"Sorvane"});
    EXPECT_EQ(seen[0].vocabulary, vocabulary);
}

TEST_F(HistoricalCleanup, a_command_mode_is_refused_after_the_profile_check) {
    answer([](store::RunInput) -> rt::Task<api::Result<std::string>> { co_return "never"; });
    auto command = with_model(profile_of(ModeKind::command));
    auto refused = clean(command, "raw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, historical::command_mode_message);
    EXPECT_EQ(refused.error().code, api::ErrorCode::invalid_request);
    EXPECT_FALSE(refused.error().retryable);

    command.instructions.clear();  // fails the profile check, which comes first
    auto invalid = clean(command, "raw");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, store::super_command_message);
    EXPECT_TRUE(seen.empty());
}

TEST_F(HistoricalCleanup, learned_mishearings_join_the_glossary_and_an_unreachable_file_refuses) {
    answer([](store::RunInput) -> rt::Task<api::Result<std::string>> { co_return "ok"; });
    const auto learning_path = scratch / "vocabulary-learning.json";
    modes->learning.file = vocabulary::learning::make_file(learning_path);
    const auto profile = super_with(std::nullopt, std::nullopt, std::nullopt);

    ASSERT_TRUE(clean(profile, "raw"));  // no file: nothing learned
    EXPECT_TRUE(seen.back().attempt.glossary.mishearings.empty());

    std::ofstream(learning_path) << R"({"mishearings":[{"heard":"sore vein","meant":"Sorvane"}],"declined":["x"]})";
    ASSERT_TRUE(clean(profile, "raw"));
    ASSERT_EQ(seen.back().attempt.glossary.mishearings.size(), 1u);
    EXPECT_EQ(seen.back().attempt.glossary.terms, std::vector<std::string>{"Sorvane"});

    // A document that does not read is set aside, and learning starts empty.
    std::ofstream(learning_path) << "not json";
    ASSERT_TRUE(clean(profile, "raw"));
    EXPECT_TRUE(seen.back().attempt.glossary.mishearings.empty());
    EXPECT_TRUE(fs::exists(learning_path.string() + ".corrupt"));

    // A file that cannot be reached at all refuses the run.
    modes->learning.file = std::make_shared<vocabulary::learning::LearningFile>(
        api::Result<fs::path>(base::fail(api::ApiError::make(api::ErrorCode::invalid_request, "no place", false))));
    const auto calls = seen.size();
    auto refused = clean(profile, "raw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, api::ErrorCode::storage_failed);
    EXPECT_EQ(refused.error().message, historical::learning_unavailable_message);
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_EQ(seen.size(), calls);
}

TEST_F(HistoricalCleanup, a_run_past_its_deadline_is_abandoned_and_a_failure_passes_through) {
    answer([](store::RunInput) -> rt::Task<api::Result<std::string>> {
        for (;;) co_await rt::sleep_for(std::chrono::seconds(60));
    });
    auto late = clean(super_with(1000, std::nullopt, std::nullopt), "raw");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, api::ErrorCode::provider_timeout);
    EXPECT_EQ(late.error().message, historical::timed_out_message);
    EXPECT_TRUE(late.error().retryable);

    const auto failure = api::ApiError::make(api::ErrorCode::provider_failed, "model said no", true);
    answer([failure](store::RunInput) -> rt::Task<api::Result<std::string>> { co_return base::fail(failure); });
    auto failed = clean(super_with(std::nullopt, std::nullopt, std::nullopt), "raw");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), failure);
}

}  // namespace
