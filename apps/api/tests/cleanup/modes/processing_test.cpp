// Processing runs with a scripted pipeline: the start's checks and replay, the background finish,
// the records a job's read answers (interrupted runs rewritten) and the history-deletion guard.
#include "cleanup/modes/captured.h"
#include "cleanup/modes/processing.h"
#include "limits/storage.h"
#include "mode_support.h"
#include "runtime/time.h"
#include "vocabulary/learning.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace modes_test {
namespace {

using cleanup::modes::AttemptFailed;
using cleanup::modes::AttemptPending;
using cleanup::modes::AttemptSucceeded;
using cleanup::modes::CapturedMode;
using platform::testing::file_content;
using platform::testing::put_file;

// What the scripted pipeline does with a run.
struct Script {
    std::atomic<bool> open{true};  // false: the run waits until it is opened
    std::atomic<int> runs{0};
    std::function<api::Result<std::string>(const store::RunInput&)> answer = [](const store::RunInput& input) {
        return api::Result<std::string>("model: " + input.attempt.input_text);
    };
};

class Processing : public ModeFixture {
protected:
    std::shared_ptr<Script> script = std::make_shared<Script>();
    limits::setting::MapEnvironment env;

    void SetUp() override {
        modes->env = &env;
        modes->ledger = limits::storage::StorageLedger::create(scratch.path(), {});
        modes->pipeline = [script = script](store::RunInput input) -> rt::Task<api::Result<std::string>> {
            script->runs += 1;
            // The run notes a primary attempt, as the model runs do.
            input.diagnostics->update([&](cleanup::modes::Diagnostics& d) {
                cleanup::modes::ModelAttempt attempt;
                attempt.selection = input.attempt.profile.text_model.value_or(providers::ModelSelection{});
                attempt.role = "primary";
                attempt.state = "pending";
                d.model_attempts.push_back(attempt);
            });
            while (!script->open.load()) co_await rt::sleep_for(std::chrono::milliseconds(5));
            co_return script->answer(input);
        };
    }

    jobs::Job add_job(std::string raw = "hello there", std::vector<std::string> hints = {}) {
        auto job = succeeded_job(std::move(raw), std::move(hints));
        jobs->put(job);
        return job;
    }

    fs::path capture_file(const jobs::Job& job) const {
        return modes->root / "captures" / (job.request.recording_id.to_string() + ".json");
    }
    void put_capture(const jobs::Job& job, const ModeProfile& profile) {
        fs::create_directories(modes->root / "captures");
        CapturedMode captured{job.request.recording_id, profile, {"Editor", "selected words", "clip"}, false, false};
        put_file(capture_file(job), json_records::to_compact(captured));
    }
    CapturedMode read_capture(const jobs::Job& job) const {
        return *json_records::read_bytes<CapturedMode>(file_content(capture_file(job)));
    }

    api::Result<ProcessingAttempt> start(const jobs::Job& job, std::optional<ModeProfile> profile, ProcessRequest request) {
        return run(store::start_processing(modes, job.id, std::move(profile), std::move(request)));
    }
    api::Result<std::vector<ProcessingAttempt>> read(const jobs::Job& job) {
        return run(store::read_processing(*modes, job.id));
    }
    // Explicit processing of a saved (built-in) profile.
    api::Result<ProcessingAttempt> start_explicit(const jobs::Job& job, const ModeProfile& profile, Uuid operation,
                                                  std::string selected = "selected words") {
        return start(job, std::nullopt, request_for(profile, operation, std::move(selected), "clip"));
    }
    void save_models() {
        auto settings = store::default_settings();
        for (auto& p : settings.profiles)
            if (p.kind != ModeKind::regular) p = with_model(p);
        ASSERT_TRUE(run(store::save_settings(*modes, settings)).has_value());
    }
    ModeProfile saved(ModeKind kind) {
        auto settings = run(store::shared_settings(*modes));
        for (const auto& p : settings->profiles)
            if (p.kind == kind) return p;
        return {};
    }
    // No run in flight, and every run's reservation returned (the last step of its task).
    bool quiet() {
        if (!settled()) return false;
        for (int i = 0; i < 500 && modes->ledger->reservation_count() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return modes->ledger->reservation_count() == 0;
    }
};

TEST_F(Processing, a_regular_start_completes_sealed) {
    const auto job = add_job("plain words", {"Kasbon"});
    const auto regular = profile_of(ModeKind::regular);
    auto waiter = asio::co_spawn(runtime.executor(), modes->changed.notified(), asio::use_future);
    const Uuid operation = Uuid::random_v4();
    auto started = start_explicit(job, regular, operation);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ(std::get<AttemptSucceeded>(started->state).text, "plain words");
    EXPECT_EQ(started->input_text, "plain words");
    EXPECT_TRUE(started->request_digest.has_value());
    EXPECT_EQ(started->request.context, cleanup::modes::ContextSnapshot{});
    EXPECT_EQ(started->prompt_version, 5u);
    EXPECT_EQ(started->glossary.terms, std::vector<std::string>{"Kasbon"});
    EXPECT_EQ(stored(job.id, operation), *started);
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(script->runs.load(), 0);
    EXPECT_EQ(file_content(modes->job_dir(job.id) / "selected"), "\"" + operation.to_string() + "\"");
    EXPECT_TRUE(quiet());
}

TEST_F(Processing, a_regular_snapshot_run_erases_the_captured_context_and_writes_no_marker) {
    const auto job = add_job();
    const auto regular = profile_of(ModeKind::regular);
    put_capture(job, regular);
    auto started = start(job, regular, request_for(regular, job.id, "sel"));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    const auto captured = read_capture(job);
    EXPECT_TRUE(captured.context_erased);
    EXPECT_EQ(captured.context, cleanup::modes::ContextSnapshot{});
    EXPECT_FALSE(fs::exists(modes->job_dir(job.id) / "selected"));
}

TEST_F(Processing, an_explicit_run_leaves_the_captured_context) {
    const auto job = add_job();
    put_capture(job, profile_of(ModeKind::regular));
    ASSERT_TRUE(start_explicit(job, profile_of(ModeKind::regular), Uuid::random_v4()).has_value());
    EXPECT_FALSE(read_capture(job).context_erased);
}

TEST_F(Processing, a_snapshot_run_without_its_captured_snapshot_is_refused) {
    const auto job = add_job();
    const auto regular = profile_of(ModeKind::regular);
    auto started = start(job, regular, request_for(regular, job.id));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, store::context_discarded_message);
    EXPECT_FALSE(fs::exists(modes->job_dir(job.id)));
}

TEST_F(Processing, refusals_before_the_record_leave_no_file) {
    save_models();
    auto unfinished = succeeded_job("x");
    unfinished.status = jobs::Transcribing{};
    jobs->put(unfinished);
    const auto done = add_job();
    auto stale = saved(ModeKind::super);
    stale.revision += 1;
    auto invalid_profile = with_model(profile_of(ModeKind::super));
    invalid_profile.name = "";
    put_capture(unfinished, invalid_profile);
    struct Case {
        std::string name;
        std::function<api::Result<ProcessingAttempt>()> call;
        std::string message;
        Uuid job;
    };
    const std::vector<Case> cases = {
        {"missing job", [&] { return run(store::start_processing(modes, Uuid::random_v4(), std::nullopt, request_for(saved(ModeKind::super), Uuid::random_v4()))); },
         "Transcription job was not found.", Uuid::random_v4()},
        {"stale profile revision", [&] { return start_explicit(done, stale, Uuid::random_v4()); },
         std::string(store::mode_changed_message), done.id},
        {"unfinished job", [&] { return start_explicit(unfinished, saved(ModeKind::super), Uuid::random_v4()); },
         std::string(store::transcript_required_message), unfinished.id},
        {"invalid profile reported before the transcript", [&] { return start(unfinished, invalid_profile, request_for(invalid_profile, unfinished.id)); },
         std::string(store::stable_profile_message), unfinished.id},
        {"blank command selection", [&] { return start_explicit(done, saved(ModeKind::command), Uuid::random_v4(), " "); },
         std::string(store::command_target_message), done.id},
    };
    for (const auto& c : cases) {
        auto started = c.call();
        ASSERT_FALSE(started.has_value()) << c.name;
        EXPECT_EQ(started.error().message, c.message) << c.name;
        EXPECT_FALSE(fs::exists(modes->job_dir(c.job))) << c.name;
    }
    EXPECT_TRUE(quiet());
}

TEST_F(Processing, replays_compare_the_request_then_the_digest) {
    save_models();
    const auto job = add_job();
    auto super = saved(ModeKind::super);
    super.context.selected_text = true;  // sends the selection, never the clipboard
    put_capture(job, super);
    script->open = false;
    const Uuid operation = job.id;
    auto request = request_for(super, operation, "sel", "clip one");
    auto first = start(job, super, request);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(std::holds_alternative<AttemptPending>(first->state));

    auto unsent = request;
    unsent.context.clipboard = "clip two";
    auto other_revision = request;
    other_revision.profile_revision += 1;
    auto other_selection = request;
    other_selection.context.selected_text = "other";
    struct Case {
        std::string name;
        ProcessRequest request;
        bool same;
    };
    const std::vector<Case> cases = {
        {"same request", request, true},
        {"unsent clipboard differs", unsent, true},
        {"other profile revision", other_revision, false},
        {"other selection", other_selection, false},
    };
    auto check = [&](std::string_view phase) {
        for (const auto& c : cases) {
            auto again = start(job, super, c.request);
            if (c.same) {
                ASSERT_TRUE(again.has_value()) << phase << ": " << c.name << ": " << again.error().message;
                EXPECT_EQ(*again, stored(job.id, operation)) << phase << ": " << c.name;
            } else {
                ASSERT_FALSE(again.has_value()) << phase << ": " << c.name;
                EXPECT_EQ(again.error().message, store::operation_reused_message) << phase << ": " << c.name;
            }
        }
    };
    check("pending");
    EXPECT_EQ(script->runs.load(), 1);
    script->open = true;
    ASSERT_TRUE(quiet());
    const auto sealed = stored(job.id, operation);
    ASSERT_TRUE(sealed.request_digest.has_value());
    EXPECT_EQ(sealed.request.context, cleanup::modes::ContextSnapshot{});
    check("sealed");
    EXPECT_EQ(script->runs.load(), 1);
}

TEST_F(Processing, the_busy_limit_counts_runs_in_flight_and_writes_nothing) {
    save_models();
    const auto job = add_job();
    script->open = false;
    const Uuid first = Uuid::random_v4();
    ASSERT_TRUE(start_explicit(job, saved(ModeKind::super), first).has_value());
    ASSERT_TRUE(start_explicit(job, saved(ModeKind::super), Uuid::random_v4()).has_value());
    for (const auto kind : {ModeKind::super, ModeKind::regular}) {
        const Uuid third = Uuid::random_v4();
        auto refused = start_explicit(job, saved(kind), third);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, api::ErrorCode::rate_limited);
        EXPECT_EQ(refused.error().message, store::busy_message);
        EXPECT_TRUE(refused.error().retryable);
        EXPECT_FALSE(fs::exists(record_file(job.id, third)));
    }
    // A replay is not a new run: it is answered while the limit is reached.
    EXPECT_TRUE(start_explicit(job, saved(ModeKind::super), first).has_value());
    // A raised limit admits a third.
    env.set("TAMBLE_DEVICE_WORK_CONCURRENCY", "3");
    EXPECT_TRUE(start_explicit(job, saved(ModeKind::super), Uuid::random_v4()).has_value());
    EXPECT_EQ(modes->ledger->reservation_count(), 3u);
    script->open = true;
    EXPECT_TRUE(quiet());
}

TEST_F(Processing, outcomes_by_kind) {
    save_models();
    struct Case {
        std::string name;
        ModeKind kind;
        std::function<api::Result<std::string>(const store::RunInput&)> answer;
        bool succeeded;
        std::string text;              // succeeded
        std::optional<api::ErrorCode> original_reason;
        std::optional<api::ApiError> error;  // failed
    };
    const auto limited = api::ApiError{api::ErrorCode::rate_limited, "Slow down.", true, 1500};
    const auto stopped = api::ApiError::make(api::ErrorCode::provider_failed, std::string(store::stopped_message), true);
    const std::vector<Case> cases = {
        {"super text", ModeKind::super, [](const store::RunInput&) { return api::Result<std::string>("Polished."); }, true,
         "Polished.", std::nullopt, std::nullopt},
        {"super error keeps the original", ModeKind::super, [&](const store::RunInput&) { return api::Result<std::string>(base::fail(limited)); },
         true, "hello there", api::ErrorCode::rate_limited, std::nullopt},
        {"super throw keeps the original", ModeKind::super,
         [](const store::RunInput&) -> api::Result<std::string> { throw std::runtime_error("boom"); }, true, "hello there",
         api::ErrorCode::provider_failed, std::nullopt},
        {"command text", ModeKind::command, [](const store::RunInput&) { return api::Result<std::string>("Done."); }, true,
         "Done.", std::nullopt, std::nullopt},
        {"command error stays failed", ModeKind::command, [&](const store::RunInput&) { return api::Result<std::string>(base::fail(limited)); },
         false, "", std::nullopt, limited},
        {"command throw", ModeKind::command,
         [](const store::RunInput&) -> api::Result<std::string> { throw std::runtime_error("boom"); }, false, "",
         std::nullopt, stopped},
    };
    for (const auto& c : cases) {
        const auto job = add_job();
        script->answer = c.answer;
        const Uuid operation = Uuid::random_v4();
        auto started = start_explicit(job, saved(c.kind), operation);
        ASSERT_TRUE(started.has_value()) << c.name;
        EXPECT_TRUE(std::holds_alternative<AttemptPending>(started->state)) << c.name;
        ASSERT_TRUE(quiet()) << c.name;
        const auto record = stored(job.id, operation);
        if (c.succeeded) {
            ASSERT_TRUE(std::holds_alternative<AttemptSucceeded>(record.state)) << c.name;
            EXPECT_EQ(std::get<AttemptSucceeded>(record.state).text, c.text) << c.name;
            EXPECT_TRUE(record.request_digest.has_value()) << c.name;
            EXPECT_EQ(record.request.context, cleanup::modes::ContextSnapshot{}) << c.name;
            EXPECT_EQ(record.diagnostics.original_used, c.original_reason.has_value()) << c.name;
            EXPECT_EQ(record.diagnostics.original_reason, c.original_reason) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<AttemptFailed>(record.state)) << c.name;
            EXPECT_EQ(std::get<AttemptFailed>(record.state).error, *c.error) << c.name;
            // Final, so sealed as well: a retry is a new operation and never reads these texts.
            EXPECT_TRUE(record.request_digest.has_value()) << c.name;
            EXPECT_EQ(record.request.context, cleanup::modes::ContextSnapshot{}) << c.name;
        }
        // A run that threw leaves empty diagnostics; the others keep what the run noted.
        const bool threw = c.name.find("throw") != std::string::npos;
        EXPECT_EQ(record.diagnostics.model_attempts.size(), threw ? 0u : 1u) << c.name;
    }
}

TEST_F(Processing, a_super_run_past_its_deadline_keeps_the_original_with_timed_out_attempts) {
    auto settings = store::default_settings();
    settings.profiles[1] = with_model(settings.profiles[1]);
    settings.profiles[1].polish_timeout_ms = 1000;
    ASSERT_TRUE(run(store::save_settings(*modes, settings)).has_value());
    const auto job = add_job();
    script->open = false;  // never answers
    const Uuid operation = Uuid::random_v4();
    ASSERT_TRUE(start_explicit(job, saved(ModeKind::super), operation).has_value());
    ASSERT_TRUE(quiet());
    script->open = true;
    const auto record = stored(job.id, operation);
    ASSERT_TRUE(std::holds_alternative<AttemptSucceeded>(record.state));
    EXPECT_EQ(std::get<AttemptSucceeded>(record.state).text, "hello there");
    EXPECT_EQ(record.diagnostics.original_reason, api::ErrorCode::provider_timeout);
    EXPECT_FALSE(record.diagnostics.selected_model.has_value());
    ASSERT_EQ(record.diagnostics.model_attempts.size(), 1u);
    EXPECT_EQ(record.diagnostics.model_attempts[0].state, "timed_out");
    EXPECT_EQ(record.diagnostics.model_attempts[0].error, api::ErrorCode::provider_timeout);
    EXPECT_GE(record.diagnostics.processing_ms, 1000u);
    EXPECT_EQ(record.diagnostics.model_attempts[0].elapsed_ms, record.diagnostics.processing_ms);
}

TEST(RunDeadline, by_kind_and_models) {
    using std::chrono::milliseconds;
    using providers::ProviderId;
    auto super = profile_of(ModeKind::super);
    auto command = profile_of(ModeKind::command);
    auto local_command = command;
    local_command.text_model = providers::ModelSelection{ProviderId::local, "qwen"};
    auto cloud_command = with_model(command);
    auto slow_super = super;
    slow_super.polish_timeout_ms = 8000;
    auto fallback_super = with_model(super);
    fallback_super.fallback_model = providers::ModelSelection{ProviderId::gemini, "flash"};
    fallback_super.fallback_after_ms = 4000;
    // Both models and no waits set: the fallback is due after the plan's 3 s, and gets 2 s more.
    auto planned_super = with_model(super);
    planned_super.id = "planned";
    planned_super.fallback_model = providers::ModelSelection{ProviderId::gemini, "flash"};
    // The same once the primary's recent median is 2 s: its fallback is due after 4 s.
    auto learned_super = planned_super;
    learned_super.id = "learned";
    learned_super.text_model = providers::ModelSelection{ProviderId::openai, "slow-primary"};
    cleanup::provider::LatencyTable latency;
    for (int i = 0; i < 3; ++i) cleanup::modes::processing::record_latency(latency, *learned_super.text_model, learned_super.fast_processing, 2000);
    const std::vector<std::pair<ModeProfile, milliseconds>> cases = {
        {super, milliseconds(3000)},          {slow_super, milliseconds(8000)},
        {fallback_super, milliseconds(6000)}, {planned_super, milliseconds(5000)},
        {learned_super, milliseconds(6000)},  {command, milliseconds(120'000)},
        {local_command, milliseconds(900'000)}, {cloud_command, milliseconds(120'000)},
    };
    for (const auto& [profile, expected] : cases) EXPECT_EQ(store::run_deadline(profile, latency), expected) << profile.id;
}

TEST_F(Processing, a_snapshot_super_run_erases_the_context_once_its_result_is_durable) {
    save_models();
    const auto job = add_job();
    const auto super = saved(ModeKind::super);
    put_capture(job, super);
    ASSERT_TRUE(start(job, super, request_for(super, job.id)).has_value());
    ASSERT_TRUE(quiet());
    EXPECT_TRUE(read_capture(job).context_erased);
}

TEST_F(Processing, a_failed_final_write_leaves_pending_and_the_next_read_says_interrupted) {
    save_models();
    const auto job = add_job();
    script->open = false;
    const Uuid operation = Uuid::random_v4();
    ASSERT_TRUE(start_explicit(job, saved(ModeKind::command), operation).has_value());
    // The job folder turns into a file: the final write cannot be made.
    const auto folder = modes->job_dir(job.id);
    const auto away = scratch / "away";
    fs::rename(folder, away);
    put_file(folder, "blocked");
    script->open = true;
    ASSERT_TRUE(quiet());
    {
        std::lock_guard lock(log_mutex);
        EXPECT_NE(std::find(logged.begin(), logged.end(), std::string(store::persistence_failed_message)), logged.end());
    }
    fs::remove(folder);
    fs::rename(away, folder);
    EXPECT_TRUE(std::holds_alternative<AttemptPending>(stored(job.id, operation).state));

    auto records = read(job);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    ASSERT_EQ(records->size(), 1u);
    const auto& error = std::get<AttemptFailed>((*records)[0].state).error;
    EXPECT_EQ(error.code, api::ErrorCode::interrupted);
    EXPECT_EQ(error.message, store::interrupted_message);
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(stored(job.id, operation), (*records)[0]);
    // No longer busy on its account.
    EXPECT_TRUE(start_explicit(job, saved(ModeKind::command), Uuid::random_v4()).has_value());
    EXPECT_TRUE(quiet());
}

TEST_F(Processing, a_durable_step_that_throws_still_ends_the_run) {
    save_models();
    const auto job = add_job();
    modes->neighbours.discard_context = [](store::ModeStore&, const ProcessingAttempt&) -> rt::Task<api::Result<void>> {
        throw std::runtime_error("discard failed");
        co_return api::Result<void>{};
    };
    ASSERT_TRUE(start_explicit(job, saved(ModeKind::command), Uuid::random_v4()).has_value());
    ASSERT_TRUE(quiet());
    {
        std::lock_guard lock(log_mutex);
        EXPECT_NE(std::find(logged.begin(), logged.end(), std::string(store::persistence_failed_message)), logged.end());
    }
    // Not busy on its account, and the mode lock is free for the next start.
    EXPECT_TRUE(start_explicit(job, saved(ModeKind::command), Uuid::random_v4()).has_value());
    EXPECT_TRUE(quiet());
}

TEST_F(Processing, a_replay_of_a_pending_record_without_its_run_is_settled_first) {
    save_models();
    const auto job = add_job();
    const auto command = saved(ModeKind::command);
    const Uuid operation = Uuid::random_v4();
    ProcessingAttempt orphan;
    orphan.id = operation;
    orphan.job_id = job.id;
    orphan.profile = command;
    orphan.request = request_for(command, operation, "selected words", "clip");
    orphan.request.context = *store::apply_context_policy(command, orphan.request.context);
    orphan.raw_text = orphan.input_text = "hello there";
    orphan.state = AttemptPending{};
    fs::create_directories(modes->job_dir(job.id));
    put_file(record_file(job.id, operation), json_records::to_compact(orphan));
    auto replay = start_explicit(job, command, operation);
    ASSERT_TRUE(replay.has_value()) << replay.error().message;
    EXPECT_EQ(std::get<AttemptFailed>(replay->state).error.message, store::interrupted_message);
    EXPECT_EQ(stored(job.id, operation), *replay);
}

TEST_F(Processing, reads_order_records_show_live_diagnostics_and_set_aside_unreadable_files) {
    save_models();
    const auto job = add_job();
    modes->clock = [] { return std::uint64_t{1'700'000'000'000}; };
    std::vector<Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(Uuid::random_v4());
        ASSERT_TRUE(start_explicit(job, saved(ModeKind::regular), ids.back()).has_value());
    }
    script->open = false;
    const Uuid running = Uuid::random_v4();
    ASSERT_TRUE(start_explicit(job, saved(ModeKind::command), running).has_value());
    const auto folder = modes->job_dir(job.id);
    put_file(folder / "broken.json", "{not json");
    put_file(folder / "notes.txt", "ignored");
    // Entries named like records that are no files are no records.
    fs::create_directories(folder / "stray.json");
    fs::create_symlink(folder / "nowhere", folder / "gone.json");

    auto records = read(job);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    ASSERT_EQ(records->size(), 4u);
    ids.push_back(running);
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*records)[i].id, ids[i]);
    const auto live = std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.id == running; });
    EXPECT_TRUE(std::holds_alternative<AttemptPending>(live->state));
    EXPECT_EQ(live->diagnostics.model_attempts.size(), 1u);
    EXPECT_TRUE(stored(job.id, running).diagnostics.model_attempts.empty());
    EXPECT_FALSE(fs::exists(folder / "broken.json"));
    EXPECT_EQ(file_content(folder / "broken.json.corrupt"), "{not json");
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder / "stray.json"));
    EXPECT_TRUE(fs::is_symlink(folder / "gone.json"));
    script->open = true;
    EXPECT_TRUE(quiet());

    // A job never processed: an empty list and no folder.
    const auto fresh = add_job();
    auto none = read(fresh);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(modes->job_dir(fresh.id)));
}

TEST_F(Processing, history_deletion_waits_for_runs_in_flight) {
    save_models();
    const auto job = add_job();
    int cleared = 0;
    modes->neighbours.clear_drafts = [&] { ++cleared; };
    script->open = false;
    ASSERT_TRUE(start_explicit(job, saved(ModeKind::super), Uuid::random_v4()).has_value());
    auto busy = run(store::guard_history_delete(*modes));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().code, api::ErrorCode::provider_unavailable);
    EXPECT_EQ(busy.error().message, store::history_busy_message);
    EXPECT_TRUE(busy.error().retryable);
    EXPECT_EQ(cleared, 0);
    script->open = true;
    ASSERT_TRUE(quiet());
    auto held = run(store::guard_history_delete(*modes));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(cleared, 1);
    // The guard holds the mode lock: a start waits for it.
    auto waiting = asio::co_spawn(runtime.executor(), store::shared_settings(*modes), asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    held->unlock();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(Processing, the_glossary_takes_each_term_once_and_learning_failures_never_fail_the_start) {
    save_models();
    const auto job = add_job("words", {"Kasbon", " kasbon ", "Tamble"});
    modes->neighbours.read_learning = [](const store::LearningStore&) -> rt::Task<api::Result<std::vector<cleanup::modes::Mishearing>>> {
        co_return std::vector<cleanup::modes::Mishearing>{{"tumble", "TAMBLE", std::nullopt}, {"vel oran", "Velloran", "names"}};
    };
    auto started = start_explicit(job, saved(ModeKind::regular), Uuid::random_v4());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->glossary.terms, (std::vector<std::string>{"Kasbon", "Tamble", "Velloran"}));
    EXPECT_EQ(started->glossary.mishearings.size(), 2u);

    modes->neighbours.read_learning = [](const store::LearningStore&) -> rt::Task<api::Result<std::vector<cleanup::modes::Mishearing>>> {
        co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, "unreadable", true));
    };
    auto unlearned = start_explicit(job, saved(ModeKind::regular), Uuid::random_v4());
    ASSERT_TRUE(unlearned.has_value());
    EXPECT_TRUE(unlearned->glossary.mishearings.empty());
}

// The store's own neighbours: the vocabulary's replacement pass gives the text the mode works on,
// the learning document gives the known mishearings, the mode rule of the text-model clients
// checks the models.
TEST_F(Processing, the_job_vocabulary_gives_the_input_text_and_the_raw_text_is_kept) {
    auto job = succeeded_job("teh cat sat on teh mat");
    job.request.options.vocabulary.corrections = {{"teh", "the"}};
    jobs->put(job);
    auto started = start_explicit(job, profile_of(ModeKind::regular), Uuid::random_v4());
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ(started->raw_text, "teh cat sat on teh mat");
    EXPECT_EQ(started->input_text, "the cat sat on the mat");
    ASSERT_TRUE(std::holds_alternative<AttemptSucceeded>(started->state));
    EXPECT_EQ(std::get<AttemptSucceeded>(started->state).text, "the cat sat on the mat");

    auto snippet = succeeded_job("My signature.");
    snippet.request.options.vocabulary.snippets = {{"my signature", "Best regards"}};
    jobs->put(snippet);
    auto expanded = start_explicit(snippet, profile_of(ModeKind::regular), Uuid::random_v4());
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(expanded->input_text, "Best regards");

    auto blank = succeeded_job("words");
    blank.request.options.vocabulary.corrections = {{"words", " "}};
    jobs->put(blank);
    auto refused = start_explicit(blank, profile_of(ModeKind::regular), Uuid::random_v4());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, vocabulary::limits_message);
}

TEST_F(Processing, the_learning_document_gives_the_known_mishearings) {
    const auto file = scratch.path() / "vocabulary-learning.json";
    modes->learning.file = vocabulary::learning::make_file(file);
    const auto job = add_job("words", {"Kasbon"});
    auto before = start_explicit(job, profile_of(ModeKind::regular), Uuid::random_v4());
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->glossary.mishearings.empty());

    vocabulary::Learning learning;
    learning.mishearings = {{"tumble", "Tamble", std::nullopt}, {"vel oran", "Velloran", "names"}};
    put_file(file, json_records::to_compact(learning));
    auto after = start_explicit(job, profile_of(ModeKind::regular), Uuid::random_v4());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->glossary.mishearings, learning.mishearings);
    EXPECT_EQ(after->glossary.terms, (std::vector<std::string>{"Kasbon", "Tamble", "Velloran"}));

    // A document that cannot be read gives none and never fails the start.
    put_file(file, "not json");
    auto unreadable = start_explicit(job, profile_of(ModeKind::regular), Uuid::random_v4());
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_TRUE(unreadable->glossary.mishearings.empty());
}

TEST_F(Processing, the_default_model_check_is_the_text_model_clients_mode_rule) {
    using providers::ProviderId;
    const auto& check = modes->neighbours.check_model;
    struct Case {
        providers::ModelSelection selection;
        bool passes;
    };
    const Case cases[] = {
        {{ProviderId::openai, "gpt-4.1-mini"}, true},
        {{ProviderId::openai, "gpt-9-preview"}, true},
        {{ProviderId::local, "qwen3-4b-instruct-2507-q4"}, true},
        {{ProviderId::local, "llama"}, false},
        {{ProviderId::openai, "bad id"}, false},
    };
    for (const auto& c : cases) {
        const auto checked = check(c.selection);
        EXPECT_EQ(checked.has_value(), c.passes) << c.selection.model;
        if (!checked) {
            EXPECT_EQ(checked.error().message, "Choose a supported text-processing model.");
        }
    }
    auto profile = with_model(profile_of(ModeKind::super));
    profile.text_model = providers::ModelSelection{ProviderId::local, "llama"};
    EXPECT_FALSE(store::validate_profile(profile, check).has_value());
}

}  // namespace
}  // namespace modes_test
