// Early drafts under a manual clock: when a draft starts, what the final run decides with the
// details it leaves in the recording's trace, and the draft standing for the primary attempt.
#include "cleanup/modes/draft_runs.h"

#include "echo_client.h"
#include "latency/trace.h"
#include "manual_drive.h"

#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace draft_runs_test {
namespace {

using namespace cleanup::modes;
using namespace std::chrono_literals;
using base::Uuid;

// What the model does with one request, in order of asking; the last one repeats.
struct Answer {
    std::chrono::milliseconds after = 100ms;
    std::optional<api::ErrorCode> error;
    bool capacity = false;  // the attempt ran out of local capacity
    bool throws = false;
};

ModelSelection model(std::string name) { return ModelSelection{providers::ProviderId::openai, std::move(name)}; }

ModeProfile drafting_profile() {
    ModeProfile profile;
    profile.id = "super";
    profile.name = "Super";
    profile.kind = ModeKind::super;
    profile.instructions = "Tidy it.";
    profile.process_while_speaking = true;
    profile.text_model = model("primary");
    return profile;
}

ProcessingAttempt attempt_of(std::string text, ModeProfile profile = drafting_profile()) {
    ProcessingAttempt attempt;
    attempt.profile = std::move(profile);
    attempt.request.context.application = "Editor";
    attempt.raw_text = text;
    attempt.input_text = std::move(text);
    return attempt;
}

using modes_echo::EchoClient;
using modes_echo::rewrite;

class Bench {
public:
    asio::io_context context;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<latency::ManualTraceClock> trace_clock = std::make_shared<latency::ManualTraceClock>();
    latency::TraceTable trace{trace_clock};
    std::shared_ptr<store::ModeStore> store = std::make_shared<store::ModeStore>();
    std::shared_ptr<cleanup::provider::LatencyTable> latency = std::make_shared<cleanup::provider::LatencyTable>();
    std::vector<Answer> answers{Answer{}};
    std::optional<std::chrono::milliseconds> model_pause;
    // Per request: the model asked, the span sent, and whether it was answered.
    std::vector<std::string> models_asked, spans;
    int answered = 0;
    Uuid id = Uuid::random_v4();

    Bench() {
        store->drafts->clock = clock;
        store->drafts->trace = &trace;
        auto source = std::make_shared<processing::ModelSource>();
        source->get = [this]() -> rt::Task<api::Result<processing::ModelAccess>> {
            processing::ModelAccess access;
            access.models = models();
            access.model_wait = [this](ModelSelection) -> rt::Task<std::optional<std::chrono::milliseconds>> {
                co_return model_pause;
            };
            co_return access;
        };
        store->models = source;
    }

    processing::Models models() {
        processing::Models m;
        m.clock = clock;
        m.latency = latency;
        m.ties = rt::seeded_ties(7);
        m.send = [this](ModelSelection selection, std::string, std::string user, bool,
                        diagnostics::Handle attempt) -> rt::Task<api::Result<std::string>> {
            const std::size_t n = models_asked.size();
            models_asked.push_back(selection.model);
            const std::string span = nlohmann::json::parse(user).at("editable_spans").at(0).get<std::string>();
            spans.push_back(span);
            const Answer answer = answers.at(std::min(n, answers.size() - 1));
            co_await clock->sleep_until(clock->now() + answer.after);
            ++answered;
            if (answer.throws) throw std::runtime_error("the model's connection broke");
            if (answer.capacity) attempt->update([](Diagnostics& record) { record.local_capacity_exhausted = true; });
            if (answer.error) co_return base::fail(api::ApiError::make(*answer.error, "model failed", true));
            std::string text = rewrite(span);
            // The fallback model closes with an exclamation mark instead.
            if (selection.model == "fallback" && text.back() == '.') text.back() = '!';
            co_return nlohmann::json{{"spans", {text}}}.dump();
        };
        return m;
    }

    void poll() {
        context.restart();
        context.poll();
    }

    // Runs until the task finishes, moving the clock to each sleeper in turn.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::testing::drive(context, *clock, std::move(task));
    }
    void run(rt::Task<void> task) {
        run([](rt::Task<void> inner) -> rt::Task<bool> {
            co_await std::move(inner);
            co_return true;
        }(std::move(task)));
    }

    // Lets `span` of time pass, one millisecond at a time.
    void elapse(std::chrono::milliseconds span) {
        for (auto i = 0ms; i < span; ++i) {
            poll();
            clock->advance(1ms);
        }
        poll();
    }

    // A registered recording with a live transcript, released; `wait` passes after the release.
    void draft(const ProcessingAttempt& live, std::chrono::milliseconds wait) {
        run(drafts::register_draft(*store, id, live.profile));
        run(drafts::update_live_draft(*store, id, live, {}));
        run(drafts::release_draft(store, id));
        elapse(wait);
    }

    std::map<std::string, latency::DetailValue> details() {
        std::map<std::string, latency::DetailValue> out;
        trace.read(id, [&](const latency::LatencyTrace& t) {
            for (const auto& [key, value] : t.details) out.emplace(std::string(key), value);
        });
        return out;
    }
    std::vector<std::string> marks() {
        std::vector<std::string> out;
        trace.read(id, [&](const latency::LatencyTrace& t) {
            for (const auto& event : t.events) out.emplace_back(event.stage);
        });
        return out;
    }
    std::vector<bool> history() {
        std::lock_guard lock(store->drafts->history.mutex);
        return {store->drafts->history.reused.begin(), store->drafts->history.reused.end()};
    }

    api::Result<std::string> final_run(const ProcessingAttempt& final_attempt, diagnostics::Handle record) {
        return run(drafts::choose_draft(*store, id, final_attempt, {}, models(), std::move(record)));
    }
};

using Details = std::map<std::string, latency::DetailValue>;

latency::DetailValue S(const char* text) { return std::string(text); }

std::string text_of(const api::Result<std::string>& result) { return result ? *result : "error: " + result.error().message; }

TEST(ChooseDraft, EveryDecisionWithItsDetails) {
    const std::string spoken = "see you tomorrow";  // 16 bytes
    struct Case {
        const char* name;
        bool registered = true;
        std::chrono::milliseconds wait = 300ms;  // after the release; the draft starts at 120 ms
        std::vector<Answer> answers{Answer{}};
        std::optional<std::chrono::milliseconds> pause;  // a pause in force keeps the draft from starting
        std::string final_text = "see you tomorrow";
        std::function<void(ProcessingAttempt&)> change;
        Details details;
        std::string result;
        std::size_t requests;
        std::vector<bool> history;
        bool reused = false;
    };
    using V = latency::DetailValue;
    const std::vector<Case> cases = {
        {.name = "no entry, drafts off",
         .registered = false,
         .change = [](ProcessingAttempt& a) { a.profile.process_while_speaking = false; },
         .details = {{"mode_draft_miss", S("disabled")}},
         .result = "See you tomorrow.",
         .requests = 1},
        {.name = "no entry",
         .registered = false,
         .details = {{"mode_draft_miss", S("no_candidate")}},
         .result = "See you tomorrow.",
         .requests = 1},
        {.name = "released, never started",
         .pause = 5s,
         .details = {{"mode_draft_miss", S("no_candidate")}},
         .result = "See you tomorrow.",
         .requests = 1,
         .history = {true}},
        {.name = "exact, finished",
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_reuse_match", S("exact")},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow.",
         .requests = 1,
         .history = {true},
         .reused = true},
        {.name = "exact, still running",
         .wait = 150ms,
         .details = {{"mode_draft_age_ms", V(std::uint64_t{30})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_reuse_match", S("exact")},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow.",
         .requests = 1,
         .history = {true},
         .reused = true},
        {.name = "a closing full stop, draft finished with one",
         .final_text = "see you tomorrow.",
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{17})},
                     {"mode_draft_reuse_match", S("sentence_ending")},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow.",
         .requests = 1,
         .history = {true},
         .reused = true},
        {.name = "a closing full stop, draft not finished",
         .wait = 150ms,
         .final_text = "see you tomorrow.",
         .details = {{"mode_draft_age_ms", V(std::uint64_t{30})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{17})},
                     {"mode_draft_miss", S("input_changed")},
                     {"mode_draft_shared_prefix_bytes", V(std::uint64_t{16})},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow.",
         .requests = 2,
         .history = {true}},
        {.name = "a comma added",
         .final_text = "see you tomorrow,",
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{17})},
                     {"mode_draft_miss", S("input_changed")},
                     {"mode_draft_shared_prefix_bytes", V(std::uint64_t{16})},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow,.",
         .requests = 2,
         .history = {false}},
        {.name = "two letters more",
         .final_text = "see you tomorrowww",
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{18})},
                     {"mode_draft_miss", S("input_changed")},
                     {"mode_draft_shared_prefix_bytes", V(std::uint64_t{16})},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrowww.",
         .requests = 2,
         .history = {false}},
        {.name = "other instructions, the same text",
         .change = [](ProcessingAttempt& a) { a.profile.instructions = "Tidy it more."; },
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_miss", S("settings_changed")},
                     {"mode_draft_shared_prefix_bytes", V(std::uint64_t{16})},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow.",
         .requests = 2,
         .history = {false}},
        {.name = "another glossary, the same text",
         .change = [](ProcessingAttempt& a) { a.glossary.terms = {"Tomorrow"}; },
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_miss", S("settings_changed")},
                     {"mode_draft_shared_prefix_bytes", V(std::uint64_t{16})},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow.",
         .requests = 2,
         .history = {false}},
        {.name = "the draft failed",
         .answers = {Answer{.error = api::ErrorCode::provider_failed}},
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_failed", S("chosen_model")},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "error: model failed",
         .requests = 1,
         .history = {true}},
        {.name = "the draft ran out of local capacity",
         .answers = {Answer{.error = api::ErrorCode::provider_unavailable, .capacity = true}, Answer{}},
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_failed", S("chosen_model")},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "See you tomorrow.",
         .requests = 2,
         .history = {true}},
        {.name = "the draft passed its deadline",
         .wait = 3200ms,
         .answers = {Answer{.after = 5000ms}},
         .details = {{"mode_draft_age_ms", V(std::uint64_t{3080})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_failed", S("chosen_model")},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "error: Draft processing timed out.",
         .requests = 1,
         .history = {true}},
        {.name = "the draft task ended without an outcome",
         .answers = {Answer{.throws = true}, Answer{}},
         .details = {{"mode_draft_age_ms", V(std::uint64_t{180})},
                     {"mode_draft_input_bytes", V(std::uint64_t{16})},
                     {"mode_final_input_bytes", V(std::uint64_t{16})},
                     {"mode_draft_miss", S("interrupted")},
                     {"mode_draft_requests", V(std::uint64_t{1})},
                     {"mode_release_draft_requests", V(std::uint64_t{1})}},
         .result = "error: Draft processing stopped.",
         .requests = 1,
         .history = {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.answers = c.answers;
        bench.model_pause = c.pause;
        if (c.registered) bench.draft(attempt_of(spoken), c.wait);
        // The final run has its own answers from here on: the draft's are used up.
        auto final_attempt = attempt_of(c.final_text);
        if (c.change) c.change(final_attempt);
        auto record = std::make_shared<diagnostics::Cell>();
        const auto result = bench.final_run(final_attempt, record);
        EXPECT_EQ(text_of(result), c.result);
        EXPECT_EQ(bench.details(), c.details);
        EXPECT_EQ(bench.models_asked.size(), c.requests);
        EXPECT_EQ(bench.history(), c.history);
        const Diagnostics closed = record->copy();
        EXPECT_EQ(closed.reused_draft, c.reused);
        EXPECT_EQ(closed.prepared_at_release, c.reused);
        const auto marks = bench.marks();
        EXPECT_EQ(std::count(marks.begin(), marks.end(), "mode_draft_reused"), c.reused ? 1 : 0);
        // The entry is gone whatever the decision: a second final run finds nothing.
        auto again = std::make_shared<diagnostics::Cell>();
        bench.final_run(final_attempt, again);
        EXPECT_FALSE(again->copy().reused_draft);
    }
}

TEST(ChooseDraft, ASecondFinalRunFindsNoCandidate) {
    Bench bench;
    bench.draft(attempt_of("see you tomorrow"), 300ms);
    bench.final_run(attempt_of("see you tomorrow"), std::make_shared<diagnostics::Cell>());
    EXPECT_FALSE(bench.details().contains("mode_draft_miss"));
    bench.final_run(attempt_of("see you tomorrow"), std::make_shared<diagnostics::Cell>());
    EXPECT_EQ(bench.details().at("mode_draft_miss"), S("no_candidate"));
    EXPECT_EQ(bench.models_asked.size(), 2u);
}

TEST(ChooseDraft, AMissedDraftIsAborted) {
    Bench bench;
    bench.answers = {Answer{.after = 1000ms}, Answer{.after = 100ms}};
    bench.draft(attempt_of("see you tomorrow"), 150ms);
    bench.final_run(attempt_of("see you later"), std::make_shared<diagnostics::Cell>());
    bench.elapse(2000ms);
    // Two requests, only the final one answered: the draft's was cancelled with its task.
    EXPECT_EQ(bench.models_asked.size(), 2u);
    EXPECT_EQ(bench.answered, 1);
}

TEST(ChooseDraft, ARunDeadlinePassingWhileItAwaitsTheDraftAbortsTheDraft) {
    Bench bench;
    bench.answers = {Answer{.after = 2000ms}};
    bench.draft(attempt_of("see you tomorrow"), 150ms);
    auto record = std::make_shared<diagnostics::Cell>();
    auto models = bench.models();
    const auto result = bench.run(processing::with_deadline(
        models, 500ms, record,
        drafts::choose_draft(*bench.store, bench.id, attempt_of("see you tomorrow"), {}, models, record)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, api::ErrorCode::provider_timeout);
    bench.elapse(3000ms);
    EXPECT_EQ(bench.answered, 0);
    EXPECT_EQ(bench.models_asked.size(), 1u);
}

TEST(DiscardDraft, ADeletedRecordingAbortsItsDraftAndLeavesNoCandidate) {
    Bench bench;
    bench.answers = {Answer{.after = 1000ms}};
    bench.draft(attempt_of("see you tomorrow"), 150ms);
    bench.run(drafts::discard_draft(*bench.store, bench.id));
    bench.elapse(2000ms);
    EXPECT_EQ(bench.answered, 0);
    bench.final_run(attempt_of("see you tomorrow"), std::make_shared<diagnostics::Cell>());
    EXPECT_EQ(bench.details().at("mode_draft_miss"), S("no_candidate"));
}

TEST(DiscardDraft, HistoryDeletionEmptiesTheTableAndAbortsItsDrafts) {
    Bench bench;
    bench.answers = {Answer{.after = 1000ms}};
    bench.draft(attempt_of("see you tomorrow"), 150ms);
    const Uuid other = Uuid::random_v4();
    bench.run(drafts::register_draft(*bench.store, other, drafting_profile()));
    auto guard = bench.run(store::guard_history_delete(*bench.store));
    ASSERT_TRUE(guard);
    EXPECT_TRUE(bench.store->drafts->entries.empty());
    bench.elapse(2000ms);
    EXPECT_EQ(bench.answered, 0);
}

TEST(StartDraft, WhenADraftStarts) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> steps;
        std::vector<std::string> spans;  // what the drafts sent, in order
        std::optional<latency::DetailValue> skipped;
    };
    const auto profile = drafting_profile();
    const std::vector<Case> cases = {
        {"a release starts the live request after the pause",
         [&](Bench& b) {
             b.run(drafts::register_draft(*b.store, b.id, profile));
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow"), {}));
             b.run(drafts::release_draft(b.store, b.id));
             b.elapse(119ms);
             EXPECT_TRUE(b.spans.empty());
             b.elapse(2ms);
         },
         {"see you tomorrow"}},
        {"the last live transcript before the release is the one drafted",
         [&](Bench& b) {
             b.run(drafts::register_draft(*b.store, b.id, profile));
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow"), {}));
             b.run(drafts::release_draft(b.store, b.id));
             b.elapse(50ms);
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow at noon"), {}));
             b.elapse(100ms);
         },
         {"see you tomorrow at noon"}},
        {"a release before any live transcript: the next one starts at once",
         [&](Bench& b) {
             b.run(drafts::register_draft(*b.store, b.id, profile));
             b.run(drafts::release_draft(b.store, b.id));
             b.elapse(500ms);
             EXPECT_TRUE(b.spans.empty());
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow"), {}));
             b.poll();
         },
         {"see you tomorrow"}},
        {"live transcripts after the start change nothing",
         [&](Bench& b) {
             b.draft(attempt_of("see you tomorrow"), 130ms);
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow at noon"), {}));
             b.run(drafts::release_draft(b.store, b.id));
             b.elapse(500ms);
         },
         {"see you tomorrow"}},
        {"no release, no draft",
         [&](Bench& b) {
             b.run(drafts::register_draft(*b.store, b.id, profile));
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow"), {}));
             b.elapse(500ms);
         },
         {}},
        {"an unregistered recording has no draft",
         [&](Bench& b) {
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow"), {}));
             b.run(drafts::release_draft(b.store, b.id));
             b.elapse(500ms);
         },
         {}},
        {"a mode that does not process while speaking registers nothing",
         [&](Bench& b) {
             ModeProfile off = profile;
             off.process_while_speaking = false;
             b.run(drafts::register_draft(*b.store, b.id, off));
             b.run(drafts::update_live_draft(*b.store, b.id, attempt_of("see you tomorrow"), {}));
             b.run(drafts::release_draft(b.store, b.id));
             b.elapse(500ms);
         },
         {}},
        {"eleven bytes after trimming are not drafted",
         [&](Bench& b) { b.draft(attempt_of("  hello there  "), 500ms); },
         {}},
        {"twelve are",
         [&](Bench& b) { b.draft(attempt_of("  hello there!  "), 500ms); },
         {"  hello there!  "}},
        {"over 20,000 bytes are not drafted",
         [&](Bench& b) { b.draft(attempt_of(std::string(20'001, 'a')), 500ms); },
         {}},
        {"a local text model is not drafted",
         [&](Bench& b) {
             auto local = drafting_profile();
             local.text_model = ModelSelection{providers::ProviderId::local, "small"};
             b.draft(attempt_of("see you tomorrow", local), 500ms);
         },
         {}},
        {"a pause in force for the model",
         [&](Bench& b) {
             b.model_pause = 3s;
             b.draft(attempt_of("see you tomorrow"), 500ms);
         },
         {}},
        {"rarely reused drafts are not started",
         [&](Bench& b) {
             for (bool reused : {false, false, false, true}) drafts::record_reuse(b.store->drafts->history, reused);
             b.draft(attempt_of("see you tomorrow"), 500ms);
         },
         {},
         S("rarely_reused")},
        {"half of them reused is worth it",
         [&](Bench& b) {
             for (bool reused : {false, true, false, true}) drafts::record_reuse(b.store->drafts->history, reused);
             b.draft(attempt_of("see you tomorrow"), 500ms);
         },
         {"see you tomorrow"}},
        {"a second registration keeps the running draft",
         [&](Bench& b) {
             b.answers = {Answer{.after = 1000ms}};
             b.draft(attempt_of("see you tomorrow"), 150ms);
             b.run(drafts::register_draft(*b.store, b.id, profile));
             b.elapse(2000ms);
             EXPECT_EQ(b.answered, 1);
         },
         {"see you tomorrow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        c.steps(bench);
        EXPECT_EQ(bench.spans, c.spans);
        const auto details = bench.details();
        const auto skipped = details.find("mode_draft_skipped");
        EXPECT_EQ(skipped == details.end() ? std::nullopt : std::optional(skipped->second), c.skipped);
        const auto requests = details.find("mode_draft_requests");
        EXPECT_EQ(requests == details.end() ? 0u : std::get<std::uint64_t>(requests->second), c.spans.size());
    }
}

TEST(RegisterDraft, AFullTableDropsTheEarliestAndHourOldEntriesGoFirst) {
    Bench bench;
    const auto profile = drafting_profile();
    std::vector<Uuid> ids;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(Uuid::random_v4());
        bench.run(drafts::register_draft(*bench.store, ids.back(), profile));
        bench.clock->advance(1s);
    }
    const Uuid seventeenth = Uuid::random_v4();
    bench.run(drafts::register_draft(*bench.store, seventeenth, profile));
    auto& entries = bench.store->drafts->entries;
    EXPECT_EQ(entries.size(), 16u);
    EXPECT_FALSE(entries.contains(ids[0]));
    EXPECT_TRUE(entries.contains(ids[1]));
    EXPECT_TRUE(entries.contains(seventeenth));

    // An hour after the first ones, every entry that old goes before any capacity drop.
    bench.clock->advance(3600s - 10s);
    bench.run(drafts::register_draft(*bench.store, Uuid::random_v4(), profile));
    EXPECT_EQ(entries.size(), 11u);
    EXPECT_FALSE(entries.contains(ids[6]));
    EXPECT_TRUE(entries.contains(ids[7]));
}

TEST(DraftFirst, ADraftOfAProfileWithAFallbackRunsThePrimaryAlone) {
    Bench bench;
    auto profile = drafting_profile();
    profile.fallback_model = model("fallback");
    profile.fallback_after_ms = 1000;
    // The deadline is the final run's: 3,000 ms of fallback wait + 2 s. A primary answering
    // after 4,500 ms is still in time, and no fallback was asked.
    bench.answers = {Answer{.after = 4500ms}};
    bench.draft(attempt_of("see you tomorrow", profile), 5000ms);
    EXPECT_EQ(bench.models_asked, std::vector<std::string>{"primary"});
    const auto& entry = bench.store->drafts->entries.at(bench.id);
    ASSERT_TRUE(entry.run);
    const auto outcome = entry.run->outcome.peek();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(text_of(outcome->result), "See you tomorrow.");
    ASSERT_EQ(outcome->record.model_attempts.size(), 1u);
    EXPECT_EQ(outcome->record.model_attempts[0].role, "primary");
}

TEST(DraftFirst, TheDraftStandsForThePrimaryAgainstTheFallback) {
    struct Case {
        const char* name;
        std::chrono::milliseconds draft_takes;
        std::string result;
        std::vector<std::string> asked;
        std::vector<std::pair<std::string, std::string>> attempts;  // role, state
        std::uint64_t fallback_after = 0;
    };
    // The fallback waits 3,000 ms from the draft's start (120 ms after the release), not from the
    // final run's start at 150 ms.
    const std::vector<Case> cases = {
        {"the draft answers first", 1000ms, "See you tomorrow.", {"primary"}, {{"primary", "succeeded"}}},
        {"the fallback answers first",
         4000ms,
         "See you tomorrow!",
         {"primary", "fallback"},
         {{"primary", "abandoned"}, {"fallback", "succeeded"}},
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto profile = drafting_profile();
        profile.fallback_model = model("fallback");
        profile.fallback_after_ms = 1000;
        bench.answers = {Answer{.after = c.draft_takes}, Answer{.after = 100ms}};
        bench.draft(attempt_of("see you tomorrow", profile), 150ms);
        auto record = std::make_shared<diagnostics::Cell>();
        EXPECT_EQ(text_of(bench.final_run(attempt_of("see you tomorrow", profile), record)), c.result);
        EXPECT_EQ(bench.models_asked, c.asked);
        const Diagnostics closed = record->copy();
        std::vector<std::pair<std::string, std::string>> attempts;
        for (const auto& a : closed.model_attempts) attempts.emplace_back(a.role, a.state);
        EXPECT_EQ(attempts, c.attempts);
        if (c.fallback_after) {
            ASSERT_EQ(closed.model_attempts.size(), 2u);
            EXPECT_EQ(closed.model_attempts[1].started_after_ms, c.fallback_after);
            EXPECT_FALSE(closed.reused_draft);
        } else {
            EXPECT_TRUE(closed.reused_draft);
        }
        // The draft's own request is a sample when it succeeded; taking it over adds none.
        std::size_t samples = 0;
        for (const auto& [key, kept] : bench.latency->samples) samples += kept.size();
        EXPECT_EQ(samples, c.fallback_after ? 0u : 1u);
        // One answer in either case: the draft's, or the fallback's with the draft aborted.
        bench.elapse(5000ms);
        EXPECT_EQ(bench.answered, 1);
    }
}

TEST(EvaluateDraft, ASentenceEndingReuse) {
    struct Case {
        const char* name;
        std::string draft_input, final_text;
        std::optional<std::string> draft_text;  // none: not finished
        bool reused;
    };
    const std::vector<Case> cases = {
        {"a full stop the draft has", "see you tomorrow", "see you tomorrow.", "See you tomorrow.  ", true},
        {"a question mark the draft has", "are you there", "are you there?", "Are you there?", true},
        {"the draft lacks the mark", "see you tomorrow", "see you tomorrow.", "See you tomorrow", false},
        {"the draft ends with another mark", "see you tomorrow", "see you tomorrow.", "See you tomorrow!", false},
        {"the draft doubles the mark", "see you tomorrow", "see you tomorrow.", "See you tomorrow..", false},
        {"the draft is only the mark", "see you tomorrow", "see you tomorrow.", ".", false},
        {"the draft ends with an ellipsis and the mark", "wait", "wait.", "Wait\u2026.", false},
        {"not finished", "see you tomorrow", "see you tomorrow.", std::nullopt, false},
        {"an input ending in a digit", "meet at 3", "meet at 3.", "Meet at 3.", false},
        {"a last word with a full stop", "meet at 3 p.m", "meet at 3 p.m.", "Meet at 3 p.m.", false},
        {"a last word with an at sign", "write to me@home", "write to me@home.", "Write to me@home.", false},
        {"a last word with a slash", "open and/or", "open and/or.", "Open and/or.", false},
        {"a non-ASCII letter", "\xd7\xa0\xd7\xaa\xd7\xa8\xd7\x90\xd7\x94", "\xd7\xa0\xd7\xaa\xd7\xa8\xd7\x90\xd7\x94.",
         "\xd7\xa0\xd7\xaa\xd7\xa8\xd7\x90\xd7\x94.", true},
        {"a comma is no sentence end", "see you tomorrow", "see you tomorrow,", "See you tomorrow,", false},
        {"two marks added", "see you tomorrow", "see you tomorrow..", "See you tomorrow..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto draft = attempt_of(c.draft_input);
        auto [publish, outcome] = rt::Watch<drafts::DraftOutcome>::channel();
        if (c.draft_text) publish.send(drafts::DraftOutcome{*c.draft_text, {}});
        drafts::DraftRun run;
        run.key = *drafts::draft_key_for(draft, {});
        run.input = c.draft_input;
        run.outcome = outcome;
        EXPECT_EQ(drafts::evaluate_draft(run, attempt_of(c.final_text), {}), c.reused);
    }
}

TEST(EvaluateDraft, TheVocabularyMustLeaveTheSamePiecesButTheMark) {
    vocabulary::Vocabulary vocabulary;
    vocabulary.corrections.push_back({"tomorrow", "Tomorrow"});
    const auto draft = attempt_of("see you tomorrow");
    auto [publish, outcome] = rt::Watch<drafts::DraftOutcome>::channel();
    publish.send(drafts::DraftOutcome{std::string("See you Tomorrow."), {}});
    for (const bool corrected : {false, true}) {
        SCOPED_TRACE(corrected ? "a correction at the end" : "no vocabulary");
        const vocabulary::Vocabulary used = corrected ? vocabulary : vocabulary::Vocabulary{};
        drafts::DraftRun run;
        run.key = *drafts::draft_key_for(draft, used);
        run.input = "see you tomorrow";
        run.outcome = outcome;
        // With the correction the last piece is protected text: the mark cannot join it.
        EXPECT_EQ(drafts::evaluate_draft(run, attempt_of("see you tomorrow."), used), !corrected);
    }
}

TEST(DraftDeadline, IsTheBudgetOfAFinalSuperRun) {
    struct Case {
        const char* name;
        std::function<void(ModeProfile&)> change;
        std::vector<std::uint64_t> samples;
        std::chrono::milliseconds deadline;
    };
    const std::vector<Case> cases = {
        {"nothing set", [](ModeProfile&) {}, {}, 3000ms},
        {"a polishing wait", [](ModeProfile& p) { p.polish_timeout_ms = 8000; }, {}, 8000ms},
        {"a fallback after 1 s: its 3 s wait + 2 s",
         [](ModeProfile& p) {
             p.fallback_model = model("fallback");
             p.fallback_after_ms = 1000;
             p.polish_timeout_ms = 2500;
         },
         {},
         5000ms},
        {"a fallback whose learned wait is 4 s",
         [](ModeProfile& p) { p.fallback_model = model("fallback"); },
         {2000, 2000, 2000},
         6000ms},
        {"a fallback whose learned wait is 12 s",
         [](ModeProfile& p) { p.fallback_model = model("fallback"); },
         {6000, 6000, 6000},
         14000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModeProfile profile = drafting_profile();
        c.change(profile);
        cleanup::provider::LatencyTable table;
        for (auto ms : c.samples) processing::record_latency(table, *profile.text_model, profile.fast_processing, ms);
        EXPECT_EQ(drafts::draft_deadline(profile, table), c.deadline);
    }
}

TEST(RunPipeline, AFinalRunOfTheStoreTakesTheRecordingsDraft) {
    auto client = std::make_shared<EchoClient>();
    processing::ClientSource source = [client]() -> rt::Task<api::Result<std::shared_ptr<cleanup::provider::TextModelClient>>> {
        co_return std::shared_ptr<cleanup::provider::TextModelClient>(client);
    };
    auto store = std::make_shared<store::ModeStore>();
    latency::TraceTable trace;
    store->drafts->trace = &trace;
    store->models = std::make_shared<processing::ModelSource>(processing::client_models(source));
    const Uuid recording = Uuid::random_v4();
    const auto live = attempt_of("see you tomorrow");

    rt::Runtime runtime(2);
    rt::block_on(runtime, drafts::register_draft(*store, recording, live.profile));
    rt::block_on(runtime, drafts::update_live_draft(*store, recording, live, {}));
    rt::block_on(runtime, drafts::release_draft(store, recording));
    for (int i = 0; i < 500 && client->asked == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client->asked, 1);

    store::RunInput input;
    input.store = store;
    input.attempt = attempt_of("see you tomorrow.");
    input.trace_key = recording;
    input.diagnostics = std::make_shared<diagnostics::Cell>();
    auto result = rt::block_on(runtime, processing::run_pipeline(source)(input));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "See you tomorrow.");
    EXPECT_EQ(client->asked, 1);
    EXPECT_TRUE(input.diagnostics->copy().reused_draft);
    std::optional<latency::DetailValue> match;
    trace.read(recording, [&](const latency::LatencyTrace& t) {
        if (auto found = t.details.find("mode_draft_reuse_match"); found != t.details.end()) match = found->second;
    });
    EXPECT_EQ(match, S("sentence_ending"));
}

}  // namespace
}  // namespace draft_runs_test
