// The job worker against a scripted provider on a clock the test moves: attempts, retries and
// their back-off, the work time-out, capacity waits, deferred final writes and the loop's wake-up.
#include "jobs/worker.h"

#include "../providers/scripted_provider.h"
#include "files_faults.h"
#include "job_support.h"
#include "jobs/recovery.h"
#include "jobs/status_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace jobs_test {
namespace {

using providers_test::Hang;
using providers_test::ScriptedProvider;
using providers_test::Throw;

const api::ApiError busy = error(api::ErrorCode::rate_limited, "The provider is busy.");
const api::ApiError broken = error(api::ErrorCode::provider_failed, "The provider failed.");

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class WorkerTest : public StoreTest {
protected:
    // A running loop holds the worker only during a pass: once the worker is gone no pass runs,
    // so the runtime can stop without work in flight.
    void TearDown() override {
        std::weak_ptr<jobs::runtime::Worker> weak = worker_;
        worker_.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        runtime_.stop();
        StoreTest::TearDown();
    }

    jobs::runtime::Worker& worker() {
        if (!worker_) {
            store();
            worker_ = std::make_shared<jobs::runtime::Worker>();
            worker_->jobs = store_;
            worker_->providers = {provider_};
            worker_->recordings = audio_;
            worker_->work = capacity_;
            worker_->work_timeout = std::chrono::seconds(30);
            worker_->live_mode = [this](const jobs::Job& job) -> rt::Task<void> {
                std::lock_guard lock(live_mutex_);
                live_.push_back(job.id);
                co_return;
            };
            worker_->diagnostics = [this](jobs::LogLevel, std::string_view, std::string_view message) {
                std::lock_guard lock(live_mutex_);
                worker_log_.emplace_back(message);
            };
        }
        return *worker_;
    }
    api::Result<void> pass() { return run(jobs::runtime::run_pass(worker())); }

    Uuid create(std::uint8_t key, providers::ProviderId provider = providers::ProviderId::openai) {
        auto job = run(store().create_transcription(request_for(uuid(static_cast<std::uint8_t>(0xA0 + key)), uuid(key), provider)));
        EXPECT_TRUE(job) << (job ? "" : job.error().message);
        return job ? job->id : Uuid{};
    }
    jobs::RecognitionRecovery recovery_of(const Uuid& id) { return file_job(id).recovery.value_or(jobs::RecognitionRecovery{}); }
    std::vector<Uuid> live() {
        std::lock_guard lock(live_mutex_);
        return live_;
    }
    std::vector<std::string> worker_log() {
        std::lock_guard lock(live_mutex_);
        return worker_log_;
    }

    std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
    std::shared_ptr<jobs::runtime::Worker> worker_;
    std::mutex live_mutex_;
    std::vector<Uuid> live_;
    std::vector<std::string> worker_log_;
};

TEST_F(WorkerTest, retries_twice_then_succeeds) {
    provider_->then(broken);
    provider_->then(busy);
    provider_->then(transcript("hello"));
    const auto id = create(1);

    ASSERT_TRUE(pass());
    auto first = file_job(id);
    EXPECT_EQ(first.status, jobs::JobStatus{jobs::Queued{}});
    EXPECT_EQ(recovery_of(id), (jobs::RecognitionRecovery{1, start_ms + 2000, false, false, {{1, start_ms, broken}}}));
    EXPECT_EQ(latency_->calls(),
              (std::vector<std::string>{"start_record", "mark:job_durable", "ensure_record", "start_provider_attempt:1",
                                        "mark:recognition_started", "finish_record", "mark:job_status_durable",
                                        "mark:recognition_finished", "mark:job_status_durable", "job_stored:0"}));

    now_ = start_ms + 1999;  // not due yet
    ASSERT_TRUE(pass());
    EXPECT_EQ(provider_->calls(), 1);

    now_ = start_ms + 2000;
    ASSERT_TRUE(pass());
    EXPECT_EQ(recovery_of(id).next_retry_at_ms, start_ms + 2000 + 5000);
    EXPECT_EQ(recovery_of(id).attempts_started, 2u);

    now_ = start_ms + 7000;
    ASSERT_TRUE(pass());
    const auto done = file_job(id);
    EXPECT_EQ(done.status, jobs::JobStatus{succeeded("hello", cleanup::ResultOff{})});
    const auto recovery = recovery_of(id);
    EXPECT_EQ(recovery.attempts_started, 3u);
    ASSERT_EQ(recovery.failures.size(), 2u);
    EXPECT_EQ(recovery.failures[1], (jobs::RecognitionFailure{2, start_ms + 2000, busy}));
    EXPECT_EQ(provider_->calls(), 3);
    EXPECT_EQ(live(), std::vector<Uuid>{id});
    EXPECT_EQ(capacity_->pending(), 0u);
    EXPECT_EQ(capacity_->permits(), 1);
}

TEST_F(WorkerTest, the_third_failure_fails_the_job_and_a_longer_retry_after_wins) {
    auto slow = busy;
    slow.retry_after_ms = 7000;
    provider_->then(busy);
    provider_->then(slow);
    provider_->then(broken);
    const auto id = create(1);

    ASSERT_TRUE(pass());
    EXPECT_EQ(recovery_of(id).next_retry_at_ms, start_ms + 2000);
    now_ = start_ms + 2000;
    ASSERT_TRUE(pass());
    EXPECT_EQ(recovery_of(id).next_retry_at_ms, start_ms + 2000 + 7000);
    now_ = start_ms + 9000;
    ASSERT_TRUE(pass());

    const auto job = file_job(id);
    EXPECT_EQ(job.status, jobs::JobStatus{jobs::Failed{broken}});
    const auto recovery = recovery_of(id);
    ASSERT_EQ(recovery.failures.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(recovery.failures[i].attempt, i + 1);
    EXPECT_FALSE(recovery.next_retry_at_ms);  // cleared when the attempt started
    EXPECT_TRUE(live().empty());

    now_ = start_ms + 60'000;
    ASSERT_TRUE(pass());
    EXPECT_EQ(provider_->calls(), 3);
}

TEST_F(WorkerTest, the_work_time_out_cancels_the_provider) {
    worker().work_timeout = std::chrono::milliseconds(100);
    provider_->then(Hang{});
    const auto id = create(1);
    ASSERT_TRUE(pass());
    EXPECT_TRUE(provider_->hanging());
    EXPECT_TRUE(provider_->abandoned());
    const auto recovery = recovery_of(id);
    ASSERT_EQ(recovery.failures.size(), 1u);
    EXPECT_EQ(recovery.failures[0].error,
              error(api::ErrorCode::provider_timeout, "Processing timed out; saved audio is available for retry."));
    EXPECT_EQ(file_job(id).status, jobs::JobStatus{jobs::Queued{}});  // the provider retries time-outs
    EXPECT_EQ(capacity_->permits(), 1);
}

TEST_F(WorkerTest, a_refused_final_write_lands_later_without_a_second_call) {
    provider_->then(transcript("kept"));
    // The disk fills up while the provider works, after the attempt was marked.
    provider_->on_call = [] {
        platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::no_space_on_device));
    };
    const auto id = create(1);
    auto failed = pass();
    platform::files::testing::stop_failing_writes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, api::ErrorCode::storage_failed);
    EXPECT_EQ(file_job(id).status, jobs::JobStatus{jobs::Transcribing{}});
    EXPECT_EQ(worker().deferred_writes.size(), 1u);
    EXPECT_TRUE(live().empty());

    provider_->on_call = nullptr;
    ASSERT_TRUE(pass());
    EXPECT_EQ(file_job(id).status, jobs::JobStatus{succeeded("kept")});
    EXPECT_EQ(provider_->calls(), 1);
    EXPECT_TRUE(worker().deferred_writes.empty());
    EXPECT_EQ(live(), std::vector<Uuid>{id});
}

TEST_F(WorkerTest, a_result_too_large_to_store_fails_its_job_and_later_jobs_still_run) {
    provider_->then(transcript(std::string(jobs::disk::max_record_bytes, 'x')));
    provider_->then(transcript("second"));
    const auto big = create(1);
    now_ = start_ms + 1;
    const auto next = create(2);

    ASSERT_TRUE(pass());
    const auto failed = file_job(big);
    const api::ApiError too_large =
        error(api::ErrorCode::storage_failed, "Job result exceeds the 4 MiB storage limit; retained audio is available.");
    EXPECT_EQ(failed.status, jobs::JobStatus{jobs::Failed{too_large}});
    ASSERT_EQ(recovery_of(big).failures.size(), 1u);
    EXPECT_EQ(recovery_of(big).failures[0].error, too_large);
    EXPECT_TRUE(worker().deferred_writes.empty());
    EXPECT_EQ(file_job(next).status, jobs::JobStatus{succeeded("second")});
}

TEST_F(WorkerTest, fails_without_an_attempt_when_no_provider_or_no_audio) {
    const auto unregistered = create(1, providers::ProviderId::grok);
    const auto silent = create(2);
    const api::ApiError not_saved = error(api::ErrorCode::audio_not_saved, "Audio is incomplete.", false);
    audio_->refuse(uuid(0xA2), not_saved);

    ASSERT_TRUE(pass());
    EXPECT_EQ(provider_->calls(), 0);
    const api::ApiError not_registered =
        error(api::ErrorCode::provider_unavailable,
              "Selected provider is not registered; select another provider to retry saved audio.", false);
    EXPECT_EQ(file_job(unregistered).status, jobs::JobStatus{jobs::Failed{not_registered}});
    EXPECT_EQ(recovery_of(unregistered).failures, (std::vector<jobs::RecognitionFailure>{{0, start_ms, not_registered}}));
    EXPECT_EQ(recovery_of(unregistered).attempts_started, 0u);
    EXPECT_EQ(file_job(silent).status, jobs::JobStatus{jobs::Failed{not_saved}});
    EXPECT_EQ(recovery_of(silent).failures, (std::vector<jobs::RecognitionFailure>{{0, start_ms, not_saved}}));
}

TEST_F(WorkerTest, waits_for_a_permit_writing_the_wait_once) {
    capacity_->set_permits(0);
    provider_->then(transcript("at last"));
    const auto id = create(1);
    ASSERT_TRUE(pass());
    EXPECT_TRUE(recovery_of(id).waiting_for_capacity);
    EXPECT_EQ(store().events().current_sequence(), 2u);  // created, then waiting
    ASSERT_TRUE(pass());
    EXPECT_EQ(store().events().current_sequence(), 2u);  // nothing new written

    capacity_->set_permits(1);
    ASSERT_TRUE(pass());
    const auto events = store().events().since(2);
    ASSERT_EQ(events.jobs.size(), 2u);
    EXPECT_EQ(events.jobs[0]->status, jobs::JobStatus{jobs::Transcribing{}});
    EXPECT_FALSE(events.jobs[0]->recovery->waiting_for_capacity);
    EXPECT_EQ(file_job(id).status, jobs::JobStatus{succeeded("at last")});
}

TEST_F(WorkerTest, a_retry_waits_while_its_provider_is_not_ready) {
    provider_->then(broken);
    provider_->then(transcript("ready now"));
    const auto id = create(1);
    ASSERT_TRUE(pass());
    provider_->set_ready(false);
    now_ = start_ms + 2000;
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_TRUE(recovery_of(id).waiting_for_capacity);
    EXPECT_EQ(provider_->calls(), 1);
    EXPECT_EQ(store().events().current_sequence(), 4u);  // created, transcribing, queued, waiting

    provider_->set_ready(true);
    ASSERT_TRUE(pass());
    EXPECT_EQ(file_job(id).status, jobs::JobStatus{succeeded("ready now")});
}

TEST_F(WorkerTest, a_canceled_queued_job_is_marked_once_and_failed_without_recognition) {
    put_job(job_with(uuid(1), jobs::Queued{}, jobs::RecognitionRecovery{0, std::nullopt, false, true, {}}));
    ASSERT_TRUE(pass());
    EXPECT_EQ(provider_->calls(), 0);
    const auto events = store().events().since(0);
    ASSERT_EQ(events.jobs.size(), 2u);
    EXPECT_EQ(events.jobs[0]->status, jobs::JobStatus{jobs::Transcribing{}});
    EXPECT_EQ(events.jobs[1]->status, jobs::JobStatus{jobs::Failed{jobs::disk::retry_canceled_error()}});
    EXPECT_TRUE(live().empty());
    EXPECT_EQ(capacity_->permits(), 1);
}

TEST_F(WorkerTest, recovers_jobs_left_transcribing) {
    // One attempt was cut off: it waits for its retry. None had started: it runs in this pass.
    put_job(job_with(uuid(1), jobs::Transcribing{}, jobs::RecognitionRecovery{1, std::nullopt, false, false, {}}, start_ms));
    put_job(job_with(uuid(2), jobs::Transcribing{}, std::nullopt, start_ms + 1));
    provider_->then(transcript("fresh"));
    ASSERT_TRUE(pass());

    const auto interrupted = recovery_of(uuid(1));
    EXPECT_EQ(file_job(uuid(1)).status, jobs::JobStatus{jobs::Queued{}});
    EXPECT_EQ(interrupted.next_retry_at_ms, start_ms + 2000);
    ASSERT_EQ(interrupted.failures.size(), 1u);
    EXPECT_EQ(interrupted.failures[0].error.message,
              "Velloran Sorvane stopped during transcription; saved audio is retained.");
    EXPECT_EQ(file_job(uuid(2)).status, jobs::JobStatus{succeeded("fresh")});
    EXPECT_EQ(provider_->calls(), 1);
    const auto calls = latency_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fail_pending_record"), 2);
}

TEST_F(WorkerTest, attempts_jobs_oldest_first_and_a_later_retry_does_not_block) {
    put_job(job_with(uuid(1), jobs::Queued{}, jobs::RecognitionRecovery{1, start_ms + 60'000, false, false, {}}, start_ms));
    put_job(job_with(uuid(2), jobs::Queued{}, std::nullopt, start_ms + 2));
    put_job(job_with(uuid(3), jobs::Queued{}, std::nullopt, start_ms + 1));
    provider_->then(transcript("first"));
    provider_->then(transcript("second"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(file_job(uuid(3)).status, jobs::JobStatus{succeeded("first")});
    EXPECT_EQ(file_job(uuid(2)).status, jobs::JobStatus{succeeded("second")});
    EXPECT_EQ(file_job(uuid(1)).status, jobs::JobStatus{jobs::Queued{}});
}

TEST_F(WorkerTest, a_provider_fault_fails_the_attempt_without_a_retry) {
    provider_->then(Throw{});
    const auto id = create(1);
    ASSERT_TRUE(pass());
    EXPECT_EQ(file_job(id).status,
              jobs::JobStatus{jobs::Failed{error(api::ErrorCode::provider_failed,
                                                 "Transcription worker stopped unexpectedly; saved audio is available "
                                                 "for retry.")}});
    EXPECT_EQ(capacity_->permits(), 1);
}

TEST_F(WorkerTest, retries_used_up_before_an_attempt_fail_the_job) {
    put_job(job_with(uuid(1), jobs::Queued{}, jobs::RecognitionRecovery{3, std::nullopt, false, false, {}}));
    put_job(job_with(uuid(2), jobs::Queued{}, jobs::RecognitionRecovery{3, std::nullopt, false, false, {{3, 5, busy}}}));
    ASSERT_TRUE(pass());
    EXPECT_EQ(file_job(uuid(1)).status,
              jobs::JobStatus{jobs::Failed{error(api::ErrorCode::interrupted,
                                                 "Automatic transcription retries exhausted; saved audio can be "
                                                 "retried manually.")}});
    EXPECT_EQ(file_job(uuid(2)).status, jobs::JobStatus{jobs::Failed{busy}});
    EXPECT_EQ(provider_->calls(), 0);
}

TEST_F(WorkerTest, the_loop_picks_up_a_woken_job_at_once_and_logs_failed_passes) {
    worker().poll_interval = std::chrono::hours(1);
    provider_->then(transcript("woken"));
    jobs::runtime::spawn_worker(runtime_.executor(), worker_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first, empty pass is over
    const auto id = create(1);
    worker().worker_wake.notify_one();
    ASSERT_TRUE(eventually([&] { return file_job(id).status == jobs::JobStatus{succeeded("woken")}; }));

    fs::remove_all(jobs_dir());
    run(store().unload_index());  // the next pass lists the folder that is gone
    worker().worker_wake.notify_one();
    ASSERT_TRUE(eventually([&] { return !worker_log().empty(); }));
    EXPECT_EQ(worker_log().front(), "Transcription job persistence failed; worker will retry after storage recovers");
    fs::create_directories(jobs_dir());

    // A sleeping loop keeps the worker alive no longer than its other holders do.
    std::weak_ptr<jobs::runtime::Worker> weak = worker_;
    ASSERT_TRUE(eventually([&] { return weak.use_count() == 1; }));
    worker_.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(WorkerTest, the_loop_polls_without_a_wake) {
    worker().poll_interval = std::chrono::milliseconds(20);
    jobs::runtime::spawn_worker(runtime_.executor(), worker_);
    provider_->then(transcript("polled"));
    const auto id = create(1);
    ASSERT_TRUE(eventually([&] { return file_job(id).status == jobs::JobStatus{succeeded("polled")}; }));
}

TEST(InterruptedJobRecovery, follows_the_recovery_table) {
    const api::ApiError interrupted = error(api::ErrorCode::interrupted,
                                            "Velloran Sorvane stopped during transcription; saved audio is retained.");
    struct Case {
        std::string name;
        std::optional<jobs::RecognitionRecovery> recovery;
        jobs::JobStatus status;
        std::optional<std::uint64_t> next_retry;
        std::size_t failures;
    };
    const Case cases[] = {
        {"no recovery", std::nullopt, jobs::Queued{}, std::nullopt, 0},
        {"no attempt", jobs::RecognitionRecovery{0, start_ms + 9, true, false, {}}, jobs::Queued{}, start_ms + 9, 0},
        {"one attempt", jobs::RecognitionRecovery{1, std::nullopt, true, false, {}}, jobs::Queued{}, start_ms + 2000, 1},
        {"two attempts", jobs::RecognitionRecovery{2, std::nullopt, false, false, {{1, 1, broken}}}, jobs::Queued{},
         start_ms + 5000, 2},
        {"three attempts", jobs::RecognitionRecovery{3, start_ms, false, false, {}}, jobs::Failed{interrupted},
         std::nullopt, 1},
        {"canceled", jobs::RecognitionRecovery{1, start_ms, false, true, {}},
         jobs::Failed{jobs::disk::retry_canceled_error()}, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        const auto transition = jobs::runtime::recover_interrupted_job(job_with(uuid(1), jobs::Transcribing{}, c.recovery), start_ms);
        EXPECT_EQ(transition.status, c.status) << c.name;
        ASSERT_TRUE(transition.recovery) << c.name;
        EXPECT_EQ(transition.recovery->next_retry_at_ms, c.next_retry) << c.name;
        EXPECT_EQ(transition.recovery->failures.size(), c.failures) << c.name;
        if (c.recovery && c.recovery->attempts_started > 0) {
            EXPECT_FALSE(transition.recovery->waiting_for_capacity) << c.name;
            EXPECT_EQ(transition.recovery->failures.back(), (jobs::RecognitionFailure{c.recovery->attempts_started, start_ms, interrupted}))
                << c.name;
        }
        EXPECT_EQ(transition.recovery->attempts_started, c.recovery ? c.recovery->attempts_started : 0) << c.name;
    }
    EXPECT_EQ(jobs::runtime::retry_time(std::numeric_limits<std::uint64_t>::max() - 10, 2000),
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace jobs_test
