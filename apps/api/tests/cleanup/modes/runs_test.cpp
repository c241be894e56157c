// Primary and fallback model runs under a manual clock: the states a run passes through, what each
// attempt leaves in the run's record, and the deadline watch.
#include "cleanup/modes/diagnostics.h"
#include "cleanup/modes/processing.h"
#include "span_support.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "cleanup/modes/split.h"
#include "manual_drive.h"
#include "runtime/runtime.h"

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace cleanup::modes;
using namespace std::chrono_literals;
using processing::ModelRequest;
using rt::testing::drive;

// What one model answers to its requests, in order, each after a delay.
struct Reply {
    std::chrono::milliseconds after;
    std::optional<api::ErrorCode> error;  // none: the text "ok <model>"
};

struct FakeModels {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::map<std::string, std::vector<Reply>> script;
    std::map<std::string, int> asked;
    // When set, answers every request from its user text instead of the script.
    std::function<std::pair<std::chrono::milliseconds, api::Result<std::string>>(const std::string& user)> by_user;
    std::vector<rt::TimePoint> started;

    processing::Models models() {
        processing::Models m;
        m.clock = clock;
        m.latency = std::make_shared<cleanup::provider::LatencyTable>();
        m.ties = rt::seeded_ties(1);
        m.send = [this](ModelSelection selection, std::string, std::string user, bool,
                        diagnostics::Handle) -> rt::Task<api::Result<std::string>> {
            started.push_back(clock->now());
            if (by_user) {
                auto [after, answer] = by_user(user);
                co_await clock->sleep_until(clock->now() + after);
                co_return answer;
            }
            const int n = asked[selection.model]++;
            const auto& replies = script.at(selection.model);
            const Reply reply = replies.at(std::min<std::size_t>(static_cast<std::size_t>(n), replies.size() - 1));
            co_await clock->sleep_until(clock->now() + reply.after);
            if (reply.error) co_return base::fail(api::ApiError::make(*reply.error, "failed", true));
            co_return "ok " + selection.model;
        };
        return m;
    }
};

using span_test::model;

ModeProfile both_models() {
    ModeProfile profile;
    profile.kind = ModeKind::super;
    profile.text_model = model("primary");
    profile.fallback_model = model("fallback");
    return profile;
}

ModelRequest request_for(const ModeProfile& profile) {
    ModelRequest request;
    request.system = "system";
    request.user = "user";
    request.selection = profile.text_model ? *profile.text_model : *profile.fallback_model;
    request.check = [](std::string_view reply, const diagnostics::Handle&) -> api::Result<std::string> {
        return std::string(reply);
    };
    return request;
}

struct Seen {
    std::string role, state;
    std::uint64_t started_after_ms, elapsed_ms;
    std::optional<api::ErrorCode> error;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> attempts_of(const Diagnostics& record) {
    std::vector<Seen> out;
    for (const auto& a : record.model_attempts)
        out.push_back({a.role, a.state, a.started_after_ms, a.elapsed_ms, a.error});
    return out;
}

void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.role << "/" << s.state << " after " << s.started_after_ms << " took " << s.elapsed_ms;
}

TEST(RunModels, States) {
    using E = api::ErrorCode;
    struct Case {
        const char* name;
        std::map<std::string, std::vector<Reply>> script;
        bool fallback = true;
        std::optional<std::string> text;  // none: failed
        std::vector<Seen> attempts;
        bool fallback_used = false;
        std::optional<api::ErrorCode> answered = std::nullopt;  // failed: the code answered, else the last attempt's
    };
    const std::vector<Case> cases = {
        {"primary alone fails as it is",
         {{"primary", {{100ms, E::provider_unavailable}}}},
         false,
         std::nullopt,
         {{"primary", "failed", 0, 100, E::provider_unavailable}}},
        {"primary fails at 200 ms: the fallback starts at once",
         {{"primary", {{200ms, E::provider_unavailable}}}, {"fallback", {{300ms, std::nullopt}}}},
         true,
         "ok fallback",
         {{"primary", "failed", 0, 200, E::provider_unavailable}, {"fallback", "succeeded", 200, 300, std::nullopt}},
         true},
        {"timer at 3,000, primary at 3,200: the fallback is abandoned after 200",
         {{"primary", {{3200ms, std::nullopt}}}, {"fallback", {{1000ms, std::nullopt}}}},
         true,
         "ok primary",
         {{"primary", "succeeded", 0, 3200, std::nullopt}, {"fallback", "abandoned", 3000, 200, std::nullopt}}},
        {"the fallback answers first: the primary is abandoned",
         {{"primary", {{9000ms, std::nullopt}}}, {"fallback", {{500ms, std::nullopt}}}},
         true,
         "ok fallback",
         {{"primary", "abandoned", 0, 3500, std::nullopt}, {"fallback", "succeeded", 3000, 500, std::nullopt}},
         true},
        {"the fallback fails first: the primary wins later",
         {{"primary", {{4000ms, std::nullopt}}}, {"fallback", {{100ms, E::provider_unavailable}}}},
         true,
         "ok primary",
         {{"primary", "succeeded", 0, 4000, std::nullopt}, {"fallback", "failed", 3000, 100, E::provider_unavailable}}},
        {"both fail: the one that finished second",
         {{"primary", {{4000ms, E::provider_timeout}}}, {"fallback", {{100ms, E::provider_unavailable}}}},
         true,
         std::nullopt,
         {{"primary", "failed", 0, 4000, E::provider_timeout}, {"fallback", "failed", 3000, 100, E::provider_unavailable}},
         false,
         E::provider_timeout},
        {"a refused reply is asked once more at once",
         {{"primary", {{100ms, E::rate_limited}, {50ms, std::nullopt}}}},
         false,
         "ok primary",
         {{"primary", "succeeded", 0, 150, std::nullopt}}},
        {"a second refusal fails the attempt",
         {{"primary", {{100ms, E::invalid_provider_response}}}},
         false,
         std::nullopt,
         {{"primary", "failed", 0, 200, E::invalid_provider_response}}},
    };
    for (const auto& c : cases) {
        FakeModels fake;
        fake.script = c.script;
        asio::io_context context;
        ModeProfile profile = both_models();
        if (!c.fallback) profile.fallback_model.reset();
        auto models = fake.models();
        auto run = std::make_shared<diagnostics::Cell>();
        auto result = drive(context, *fake.clock,
                            processing::run_models(models, request_for(profile), profile, run, std::nullopt));
        const Diagnostics record = run->copy();
        if (c.text) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(*result, *c.text) << c.name;
            EXPECT_TRUE(record.selected_model) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(std::optional(result.error().code), c.answered ? c.answered : c.attempts.back().error) << c.name;
            EXPECT_FALSE(record.selected_model) << c.name;
        }
        EXPECT_EQ(attempts_of(record), c.attempts) << c.name;
        EXPECT_EQ(record.fallback_used, c.fallback_used) << c.name;
        EXPECT_EQ(record.fallback_attempted, c.attempts.size() > 1) << c.name;
    }
}

TEST(RunModels, OnlyASuccessfulPrimaryAddsALatencySample) {
    FakeModels fake;
    fake.script = {{"primary", {{700ms, std::nullopt}}}};
    asio::io_context context;
    ModeProfile profile = both_models();
    auto models = fake.models();
    auto run = std::make_shared<diagnostics::Cell>();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(drive(context, *fake.clock, processing::run_models(models, request_for(profile), profile, run, std::nullopt)));
    }
    // Three samples of 700 ms: the fallback now waits the configured 1.5 s, not 3 s.
    EXPECT_EQ(processing::model_order(profile, *models.latency)->wait, 1500ms);
    EXPECT_EQ(fake.asked["fallback"], 0);
}

TEST(RunModels, AHeadStartStandsForThePrimary) {
    FakeModels fake;
    fake.script = {{"primary", {{100ms, std::nullopt}}}};
    asio::io_context context;
    ModeProfile profile = both_models();
    profile.fallback_model.reset();
    auto models = fake.models();
    struct Case {
        bool succeeded;
        bool capacity;
        std::string expected;
        int asked;
    };
    for (const Case& c : {Case{true, false, "drafted", 0}, Case{false, false, "", 0}, Case{false, true, "ok primary", 1}}) {
        fake.asked.clear();
        processing::HeadStart head;
        head.started = fake.clock->now();
        head.outcome = [c]() -> rt::Task<processing::AttemptOutcome> {
            processing::AttemptOutcome outcome;
            if (c.succeeded) outcome.result = std::string("drafted");
            else outcome.result = base::fail(api::ApiError::make(api::ErrorCode::provider_unavailable, "x", true));
            outcome.record.model_attempts.resize(1);
            outcome.record.model_attempts[0].local_capacity_exhausted = c.capacity;
            co_return outcome;
        };
        auto run = std::make_shared<diagnostics::Cell>();
        auto result = drive(context, *fake.clock, processing::run_models(models, request_for(profile), profile, run, head));
        EXPECT_EQ(result ? *result : std::string(), c.expected);
        EXPECT_EQ(fake.asked["primary"], c.asked);
        EXPECT_EQ(run->copy().model_attempts.size(), 1u);
        EXPECT_TRUE(models.latency->samples.empty());
    }
}

TEST(WithDeadline, APendingFallbackExtendsTheDeadlineOnce) {
    struct Case {
        const char* name;
        std::chrono::milliseconds fallback_takes;
        bool timed_out;
        std::int64_t ended_at_ms;
    };
    for (const Case& c : {Case{"times out at 6,000", 9000ms, true, 6000}, Case{"the fallback ends at 5,500", 2500ms, false, 5500}}) {
        FakeModels fake;
        fake.script = {{"primary", {{20000ms, std::nullopt}}}, {"fallback", {{c.fallback_takes, std::nullopt}}}};
        asio::io_context context;
        ModeProfile profile = both_models();
        auto models = fake.models();
        auto run = std::make_shared<diagnostics::Cell>();
        const auto started = fake.clock->now();
        auto result = drive(context, *fake.clock,
                            processing::with_deadline(models, 5000ms, run,
                                                      processing::run_models(models, request_for(profile), profile,
                                                                             run, std::nullopt)));
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fake.clock->now() - started).count(),
                  c.ended_at_ms)
            << c.name;
        const Diagnostics record = run->copy();
        if (c.timed_out) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().code, api::ErrorCode::provider_timeout);
            EXPECT_EQ(result.error().message, processing::timed_out_message);
            EXPECT_TRUE(result.error().retryable);
            ASSERT_EQ(record.model_attempts.size(), 2u);
            for (const auto& a : record.model_attempts) {
                EXPECT_EQ(a.state, "timed_out");
                EXPECT_EQ(a.error, api::ErrorCode::provider_timeout);
            }
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(*result, "ok fallback");
        }
    }
}

TEST(WithDeadline, WithoutAFallbackTheDeadlineEndsTheRun) {
    FakeModels fake;
    fake.script = {{"primary", {{20000ms, std::nullopt}}}};
    asio::io_context context;
    ModeProfile profile = both_models();
    profile.fallback_model.reset();
    auto models = fake.models();
    auto run = std::make_shared<diagnostics::Cell>();
    auto result = drive(context, *fake.clock,
                        processing::with_deadline(models, 3000ms, run,
                                                  processing::run_models(models, request_for(profile), profile, run,
                                                                         std::nullopt)));
    ASSERT_FALSE(result);
    EXPECT_EQ(fake.clock->now().time_since_epoch(), 3000ms);
    ASSERT_EQ(run->copy().model_attempts.size(), 1u);
    EXPECT_EQ(run->copy().model_attempts[0].state, "timed_out");
}

// Chunked polishing through the pipeline of a run: three chunks of 60 words, each sentence naming
// its chunk so the fake model can answer per chunk.
std::string chunk_text(char name) {
    std::string out;
    for (int i = 0; i < 60; ++i) out += std::string(i ? " " : "") + name + "word";
    return out + ". ";
}


struct ChunkRun {
    FakeModels fake;
    ProcessingAttempt attempt;
    api::Result<std::string> result = base::fail(api::ApiError{});
    Diagnostics record;

    ChunkRun() {
        attempt.profile = both_models();
        attempt.profile.fallback_model.reset();
        attempt.raw_text = chunk_text('a') + "with \u2014 dash " + chunk_text('b') + chunk_text('c');
    }
    void go(std::optional<processing::HeadStart> head = std::nullopt) {
        asio::io_context context;
        auto run = std::make_shared<diagnostics::Cell>();
        auto pipeline = processing::model_pipeline(fake.models(), attempt, std::move(head));
        result = drive(context, *fake.clock, processing::build_request(pipeline, attempt, {}, run));
        record = run->copy();
    }
};

char chunk_of(const std::string& user) {
    for (char name : {'a', 'b', 'c'}) {
        if (user.find(std::string(1, name) + "word") != std::string::npos) return name;
    }
    return '?';
}

api::Result<std::string> spans_reply(const std::string& text) { return "{\"spans\":[\"" + text + "\"]}"; }

TEST(PolishChunks, TwoInFlightAndTheChunksJoinedInOrder) {
    ChunkRun run;
    std::map<char, std::string> source;
    processing::Spans spans{{run.attempt.raw_text, false}};
    for (const auto& chunk : split::split_spans(spans)) source[chunk_of(chunk[0].text)] = chunk[0].text;
    ASSERT_EQ(source.size(), 3u);
    run.fake.by_user = [&](const std::string& user) -> std::pair<std::chrono::milliseconds, api::Result<std::string>> {
        const char name = chunk_of(user);
        if (name == 'b') return {100ms, base::fail(api::ApiError::make(api::ErrorCode::provider_unavailable, "down", true))};
        // Each chunk answered with its own words, capitalised: the checks accept it.
        std::string text = source[name];
        text[0] = static_cast<char>(std::toupper(text[0]));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return {name == 'a' ? 900ms : 300ms, spans_reply(text)};
    };
    run.go();
    ASSERT_TRUE(run.result) << run.result.error().message;
    std::string a = source['a'], c = source['c'];
    a[0] = 'A';
    c[0] = 'C';
    ASSERT_EQ(source['b'].substr(0, 13), "with \u2014 dash");
    EXPECT_EQ(*run.result, a + "with, dash" + source['b'].substr(13) + c);
    // b and a start together; c starts when b answered at 100 ms.
    ASSERT_EQ(run.fake.started.size(), 3u);
    EXPECT_EQ(run.fake.started[2].time_since_epoch(), 100ms);
    EXPECT_EQ(run.record.original_sentences, 1u);
    EXPECT_EQ(run.record.model_attempts.size(), 3u);
}

TEST(PolishChunks, EveryChunkFailingAnswersTheLastFailureAndLateOnesTheDeadline) {
    {
        ChunkRun run;
        run.fake.by_user = [](const std::string& user) -> std::pair<std::chrono::milliseconds, api::Result<std::string>> {
            const char name = chunk_of(user);
            const auto code = name == 'a' ? api::ErrorCode::provider_unavailable
                              : name == 'b' ? api::ErrorCode::provider_timeout
                                            : api::ErrorCode::invalid_request;
            return {name == 'a' ? 2000ms : 500ms, base::fail(api::ApiError::make(code, "x", false))};
        };
        run.go();
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().code, api::ErrorCode::provider_unavailable);  // a answered last, at 2,000
    }
    {
        ChunkRun run;
        run.fake.by_user = [](const std::string&) -> std::pair<std::chrono::milliseconds, api::Result<std::string>> {
            return {10000ms, spans_reply("late")};
        };
        run.go();
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().code, api::ErrorCode::provider_timeout);
        EXPECT_EQ(run.result.error().message, split::deadline_message);
        EXPECT_EQ(run.fake.clock->now().time_since_epoch(), 2975ms);
    }
}

TEST(PolishChunks, AHeadStartInTimeIsTheWholeAnswer) {
    ChunkRun run;
    run.fake.by_user = [](const std::string&) -> std::pair<std::chrono::milliseconds, api::Result<std::string>> {
        return {100ms, spans_reply("unused")};
    };
    processing::HeadStart head;
    head.started = run.fake.clock->now();
    auto clock = run.fake.clock;
    head.outcome = [clock]() -> rt::Task<processing::AttemptOutcome> {
        co_await clock->sleep_until(clock->now() + 1000ms);
        processing::AttemptOutcome outcome;
        outcome.result = std::string("from the draft");
        outcome.record.model_attempts.resize(1);
        outcome.record.original_sentences = 1;
        co_return outcome;
    };
    run.go(std::move(head));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(*run.result, "from the draft");
    EXPECT_TRUE(run.fake.started.empty());
    EXPECT_TRUE(run.record.reused_draft);
    EXPECT_EQ(run.record.model_attempts.size(), 1u);
    EXPECT_EQ(run.record.original_sentences, 1u);
}

TEST(PolishChunks, SpokenSentences) {
    EXPECT_EQ(split::spoken_sentences("One. Two! Three? four\nfive"), 5u);
    EXPECT_EQ(split::spoken_sentences(" ... -- . "), 0u);
    EXPECT_EQ(split::spoken_sentences("wait\u2026 more"), 1u);
}

}  // namespace

namespace {

// A text-model client answering every request with the same reply, noting what it was asked.
class ScriptedClient final : public cleanup::provider::TextModelClient {
public:
    std::string reply;
    std::vector<std::string> users;
    std::shared_ptr<cleanup::provider::LatencyTable> table = std::make_shared<cleanup::provider::LatencyTable>();

    rt::Task<api::Result<std::string>> request(ModelSelection selection, std::string system, std::string user) override {
        co_return co_await request_with_speed(std::move(selection), std::move(system), std::move(user), false);
    }
    rt::Task<api::Result<std::string>> request_with_speed(ModelSelection, std::string, std::string user, bool) override {
        users.push_back(user);
        co_return reply;
    }
    void prewarm(ModelSelection) override {}
    rt::Task<std::optional<std::chrono::milliseconds>> model_wait(ModelSelection) override { co_return std::nullopt; }
    std::shared_ptr<cleanup::provider::LatencyTable> latency_table() override { return table; }
};

TEST(RunPipeline, ASuperRunGoesThroughTheClientAndNotesItsAttempt) {
    auto client = std::make_shared<ScriptedClient>();
    client->reply = R"({"spans":["Hello there, friend."]})";
    auto pipeline = processing::run_pipeline(
        [client]() -> rt::Task<api::Result<std::shared_ptr<cleanup::provider::TextModelClient>>> {
            co_return std::shared_ptr<cleanup::provider::TextModelClient>(client);
        });
    store::RunInput input;
    input.attempt.profile = both_models();
    input.attempt.profile.fallback_model.reset();
    input.attempt.raw_text = "hello there friend";
    input.diagnostics = std::make_shared<diagnostics::Cell>();
    rt::Runtime runtime(2);
    auto result = rt::block_on(runtime, pipeline(input));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "Hello there, friend.");
    ASSERT_EQ(client->users.size(), 1u);
    EXPECT_NE(client->users[0].find("\"editable_spans\":[\"hello there friend\"]"), std::string::npos);
    const Diagnostics record = input.diagnostics->copy();
    ASSERT_EQ(record.model_attempts.size(), 1u);
    EXPECT_EQ(record.model_attempts[0].state, "succeeded");
    EXPECT_EQ(record.selected_model, model("primary"));
    EXPECT_EQ(client->table->samples.size(), 1u);
}

}  // namespace
