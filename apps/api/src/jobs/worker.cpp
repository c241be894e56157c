#include "jobs/worker.h"

#include "jobs/pool.h"
#include "jobs/recovery.h"
#include "jobs/status_machine.h"
#include "runtime/spawn.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace jobs::runtime {
namespace {

api::ApiError error_of(api::ErrorCode code, std::string_view message, bool retryable) {
    return api::ApiError::make(code, std::string(message), retryable);
}

void log(const Worker& worker, LogLevel level, std::string_view message) {
    if (worker.diagnostics) worker.diagnostics(level, log_target, message);
}

// Rejections that writing the same transition again can never get past: a record over the size
// cap, a move the status machine refuses, a job whose file is gone.
bool refused_for_good(const api::ApiError& error) {
    return (error.code == api::ErrorCode::storage_failed && error.message == disk::record_too_large_message) ||
           (error.code == api::ErrorCode::idempotency_conflict && error.message == disk::invalid_transition_message) ||
           error.code == api::ErrorCode::recording_not_found;
}

// Writes a copy of `transition`; the value is kept for the deferred map.
rt::Task<api::Result<Job>> write(Worker& worker, const base::Uuid& id, const JobTransition& transition) {
    auto copy = transition;
    co_return co_await worker.jobs->update_job(id, std::move(copy), false);
}

// A final transition: nothing when the store refuses it for good and it was given up (a result
// too large to store fails the job with that error instead), the saved job, or the error that
// leaves it deferred.
rt::Task<api::Result<std::optional<Job>>> write_final(Worker& worker, const base::Uuid& id,
                                                      const JobTransition& transition) {
    auto saved = co_await write(worker, id, transition);
    if (saved) co_return std::optional<Job>(std::move(*saved));
    if (!refused_for_good(saved.error())) co_return base::fail(std::move(saved.error()));

    if (saved.error().code == api::ErrorCode::storage_failed) {
        RecognitionRecovery recovery = transition.recovery.value_or(RecognitionRecovery{});
        recovery.failures.push_back(
            RecognitionFailure{recovery.attempts_started, worker.jobs->now_ms(), saved.error()});
        JobTransition fallback{Failed{saved.error()}, std::move(recovery)};
        auto failed = co_await write(worker, id, fallback);
        if (failed) co_return std::optional<Job>(std::move(*failed));
        if (!refused_for_good(failed.error())) co_return base::fail(std::move(failed.error()));
    }
    std::string message = "Gave up the final write of job ";
    message += id.to_string();
    message += ": ";
    message += saved.error().message;
    log(worker, LogLevel::warning, message);
    co_return std::optional<Job>{};
}

// Latency work that may touch latency.json, on the blocking pool.
template <class F>
rt::Task<void> latency_on_pool(F work) {
    auto run = [work = std::move(work)]() mutable {
        work();
        return true;
    };
    co_await detail::on_pool(std::move(run));
}

// After a final write: close the attempt's latency record, then live mode unless canceled.
rt::Task<void> after_save(Worker& worker, const Job& job) {
    auto copy = job;
    co_await worker.jobs->record_latency(std::move(copy));
    if (job.recovery && job.recovery->canceled) co_return;
    co_await resume_live_mode(worker, job.id);
}

// Defers the final transition, writes it, and runs the after-save steps once it is durable.
rt::Task<api::Result<void>> finish(Worker& worker, const base::Uuid& id, JobTransition transition) {
    worker.deferred_writes.insert_or_assign(id, transition);
    auto saved = co_await write_final(worker, id, transition);
    if (!saved) co_return base::fail(std::move(saved.error()));
    worker.deferred_writes.erase(id);
    if (*saved) co_await after_save(worker, **saved);
    co_return api::Result<void>{};
}

struct Outcome {
    std::optional<providers::Transcript> transcript;
    std::optional<api::ApiError> error;
    bool retry = false;  // only the provider sets it
};

Outcome failure(api::ApiError error, bool retry = false) { return Outcome{std::nullopt, std::move(error), retry}; }

// The final transition of an attempt, from the recovery record as it stands.
JobTransition decide(const Job& job, RecognitionRecovery recovery, Outcome outcome, std::uint64_t now_ms) {
    if (outcome.transcript) {
        cleanup::CleanupResult cleanup = cleanup::ResultPending{};
        if (std::holds_alternative<cleanup::PolicyOff>(job.request.options.cleanup)) cleanup = cleanup::ResultOff{};
        return JobTransition{Succeeded{TranscriptionResult{std::move(*outcome.transcript), std::move(cleanup)}},
                             std::move(recovery)};
    }
    api::ApiError error = std::move(*outcome.error);
    recovery.failures.push_back(RecognitionFailure{recovery.attempts_started, now_ms, error});
    if (outcome.retry && recovery.attempts_started <= 2) {
        std::uint64_t delay = recovery.attempts_started < 2 ? 2000 : 5000;
        if (error.retry_after_ms) delay = std::max(delay, *error.retry_after_ms);
        recovery.next_retry_at_ms = retry_time(now_ms, delay);
        return JobTransition{Queued{}, std::move(recovery)};
    }
    return JobTransition{Failed{std::move(error)}, std::move(recovery)};
}

// Runs the recognition in a task of its own, so that a provider's fault ends only that task.
rt::Task<Outcome> recognise(Worker& worker, const Job& job, OpenedAudio audio, WorkPermit permit,
                            providers::ProviderHandle provider) {
    auto executor = co_await asio::this_coro::executor;
    auto recognition = run_recognition(std::move(audio), job.request.options, worker.work_timeout, std::move(permit),
                                       provider);
    std::optional<api::Result<providers::Transcript>> result;
    try {
        auto spawned = asio::co_spawn(executor, std::move(recognition), asio::use_awaitable);
        result.emplace(co_await std::move(spawned));
    } catch (...) {
        result.reset();
    }
    if (!result) co_return failure(error_of(api::ErrorCode::provider_failed, worker_stopped_message, true));
    if (!*result) {
        const bool retry = provider->retry_automatically(result->error());
        co_return failure(std::move(result->error()), retry);
    }
    co_return Outcome{std::move(**result), std::nullopt, false};
}

rt::Task<api::Result<void>> run_job(Worker& worker, Job job) {
    auto& store = *worker.jobs;
    auto latency = store.latency();

    if (std::holds_alternative<Transcribing>(job.status)) {
        // Left in the middle of an attempt: nothing runs it any more.
        if (latency) {
            auto fail = [latency, file = store.latency_path(), id = job.id] { latency->fail_pending_record(file, id); };
            co_await latency_on_pool(std::move(fail));
        }
        auto recovered = recover_interrupted_job(job, store.now_ms());
        auto saved = co_await write(worker, job.id, recovered);
        if (!saved) co_return base::fail(std::move(saved.error()));
        job = std::move(*saved);
    }
    if (!std::holds_alternative<Queued>(job.status)) co_return api::Result<void>{};

    if (latency) {
        auto ensure = [latency, job, file = store.latency_path()] { latency->ensure_record(job, file); };
        co_await latency_on_pool(std::move(ensure));
    }
    RecognitionRecovery recovery = job.recovery.value_or(RecognitionRecovery{});

    if (recovery.attempts_started > 2) {
        api::ApiError error = recovery.failures.empty()
                                  ? error_of(api::ErrorCode::interrupted, retries_exhausted_message, true)
                                  : recovery.failures.back().error;
        JobTransition exhausted{Failed{std::move(error)}, recovery};
        auto saved = co_await write(worker, job.id, exhausted);
        if (!saved) co_return base::fail(std::move(saved.error()));
        co_return api::Result<void>{};
    }
    if (recovery.next_retry_at_ms && *recovery.next_retry_at_ms > store.now_ms()) co_return api::Result<void>{};

    // Waiting for capacity is written once per wait, not on every pass.
    auto wait_for_capacity = [&]() -> rt::Task<api::Result<void>> {
        if (recovery.waiting_for_capacity) co_return api::Result<void>{};
        recovery.waiting_for_capacity = true;
        JobTransition waiting{Queued{}, recovery};
        auto saved = co_await write(worker, job.id, waiting);
        if (!saved) co_return base::fail(std::move(saved.error()));
        co_return api::Result<void>{};
    };

    auto provider = find_provider(worker.providers, job.request.options.selection.provider);
    if (provider && recovery.attempts_started > 0 && !provider->ready()) {
        auto waited = co_await wait_for_capacity();
        co_return waited;
    }

    Outcome outcome;
    std::optional<RecognitionRecovery> recovery_after;
    api::Result<OpenedAudio> opened;
    if (worker.recordings) {
        auto audio = co_await worker.recordings->open_audio(job.request.recording_id);
        opened = std::move(audio);
    }
    if (!opened) {
        outcome = failure(std::move(opened.error()));
    } else if (!provider) {
        outcome = failure(error_of(api::ErrorCode::provider_unavailable, not_registered_message, false));
    } else {
        std::optional<WorkPermit> permit;
        if (worker.work)
            permit = worker.work->acquire_work_permit();
        else
            permit.emplace();
        if (!permit) {
            opened = api::Result<OpenedAudio>{};  // the audio is not kept while the job waits
            auto waited = co_await wait_for_capacity();
            co_return waited;
        }

        const std::uint64_t attempt = recovery.attempts_started + 1;
        if (latency) {
            latency->start_provider_attempt(job, attempt);
            latency->mark(job.request.recording_id, "recognition_started");
            auto finish_record = [latency, recording = job.request.recording_id] { latency->finish_record(recording); };
            co_await latency_on_pool(std::move(finish_record));
        }
        recovery.attempts_started = attempt;
        recovery.waiting_for_capacity = false;
        recovery.next_retry_at_ms.reset();
        JobTransition starting{Transcribing{}, recovery};
        auto started = co_await write(worker, job.id, starting);
        if (!started) co_return base::fail(std::move(started.error()));

        if (started->recovery && started->recovery->canceled) {
            // Canceled while it waited: no recognition runs.
            JobTransition canceled{Failed{disk::retry_canceled_error()}, started->recovery};
            auto saved = co_await write(worker, job.id, canceled);
            if (!saved) co_return base::fail(std::move(saved.error()));
            co_return api::Result<void>{};
        }
        recovery_after = started->recovery;
        auto audio = std::move(*opened);
        outcome = co_await recognise(worker, job, std::move(audio), std::move(*permit), provider);
    }

    if (latency) latency->mark(job.request.recording_id, "recognition_finished");
    auto final_transition =
        decide(job, recovery_after.value_or(recovery), std::move(outcome), store.now_ms());
    co_return co_await finish(worker, job.id, std::move(final_transition));
}

}  // namespace

providers::ProviderHandle find_provider(const providers::ProviderList& list, providers::ProviderId id) {
    for (const auto& provider : list)
        if (provider && provider->provider_id() == id) return provider;
    return nullptr;
}

rt::Task<api::Result<providers::Transcript>> run_recognition(OpenedAudio audio, TranscriptionOptions options,
                                                             rt::Duration timeout, WorkPermit permit,
                                                             providers::ProviderHandle provider) {
    auto work = provider->transcribe(std::move(audio), std::move(options));
    // A time-out too long to add to the clock means no deadline.
    const auto now = std::chrono::steady_clock::now();
    if (timeout > std::chrono::steady_clock::time_point::max() - now) co_return co_await std::move(work);
    auto bounded = co_await rt::with_timeout(timeout, std::move(work));
    permit.release();  // other work may start before the outcome is saved
    if (!bounded) co_return base::fail(error_of(api::ErrorCode::provider_timeout, timed_out_message, true));
    co_return std::move(*bounded);
}

rt::Task<void> resume_live_mode(Worker& worker, base::Uuid job_id) {
    auto job = co_await worker.jobs->load_job(job_id);
    if (!job || !std::holds_alternative<Succeeded>(job->status)) co_return;
    if (job->recovery && job->recovery->canceled) co_return;
    if (!worker.live_mode) co_return;
    co_await worker.live_mode(*job);
}

rt::Task<api::Result<void>> run_pass(Worker& worker) {
    auto guard = co_await worker.deferred_lock.lock();

    const auto deferred = worker.deferred_writes;  // ascending job id
    for (const auto& [id, transition] : deferred) {
        auto saved = co_await write_final(worker, id, transition);
        if (!saved) co_return base::fail(std::move(saved.error()));
        worker.deferred_writes.erase(id);
        if (*saved) co_await after_save(worker, **saved);
    }

    auto active = co_await worker.jobs->reload();
    if (!active) co_return base::fail(std::move(active.error()));
    for (auto& job : *active) {
        auto handled = co_await run_job(worker, std::move(job));
        if (!handled) co_return handled;
    }
    co_return api::Result<void>{};
}

rt::Task<void> worker_loop(std::weak_ptr<Worker> weak) {
    for (;;) {
        std::optional<rt::Task<void>> woken;
        rt::Duration poll{};
        {
            auto worker = weak.lock();
            if (!worker) co_return;
            auto passed = co_await run_pass(*worker);
            if (!passed) log(*worker, LogLevel::error, persistence_failed_message);
            woken.emplace(worker->worker_wake.notified());
            poll = worker->poll_interval;
        }
        // A sleeping worker keeps nothing alive; a worker destroyed meanwhile aborts the wait.
        try {
            auto waited = co_await rt::with_timeout(poll, std::move(*woken));
            (void)waited;  // woken or the poll interval passed: either way the next pass
        } catch (...) {
        }
    }
}

void spawn_worker(rt::Executor executor, const std::shared_ptr<Worker>& worker) {
    rt::spawn(std::move(executor), worker_loop(worker), "job worker");
}

}  // namespace jobs::runtime
