#pragma once
// The job worker: the one background task that turns queued jobs into results. It works in
// passes (first the final writes that failed earlier, then every active job, oldest first) and
// sleeps between them until it is woken or one second has passed. Every change it makes goes
// through JobStore::update_job with the job's complete recovery record, so attempts, retry times
// and failures survive a restart.
#include "api_error.h"
#include "base/uuid.h"
#include "jobs/disk.h"
#include "jobs/neighbours.h"
#include "jobs/records.h"
#include "providers/provider.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/time.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

namespace jobs::runtime {

inline constexpr std::string_view log_target = "kasbon_tamble_api::jobs::runtime";
inline constexpr std::string_view persistence_failed_message =
    "Transcription job persistence failed; worker will retry after storage recovers";
inline constexpr std::string_view timed_out_message = "Processing timed out; saved audio is available for retry.";
inline constexpr std::string_view worker_stopped_message =
    "Transcription worker stopped unexpectedly; saved audio is available for retry.";
inline constexpr std::string_view not_registered_message =
    "Selected provider is not registered; select another provider to retry saved audio.";
inline constexpr std::string_view retries_exhausted_message =
    "Automatic transcription retries exhausted; saved audio can be retried manually.";

// Live mode for a job whose transcript is saved (the mode store's captured snapshot and mode
// processing); nothing until the mode store exists.
using LiveModeHook = std::function<rt::Task<void>(const Job& job)>;

// The runtime members the worker uses. Passes are exclusive: a pass holds `deferred_lock` from
// start to end.
struct Worker {
    std::shared_ptr<disk::JobStore> jobs;
    providers::ProviderList providers;
    std::shared_ptr<RecordingAudio> recordings;
    std::shared_ptr<WorkCapacity> work;
    rt::Duration work_timeout = std::chrono::seconds(900);  // TAMBLE_WORK_TIMEOUT_SECONDS
    rt::Duration poll_interval = std::chrono::seconds(1);
    LiveModeHook live_mode;
    Diagnostics diagnostics = log_to_stderr;

    // Notify-one: a wake given during a pass ends the next wait at once.
    rt::Notify worker_wake;
    rt::AsyncMutex deferred_lock;
    // Final transitions decided but not yet known to be durable, by job id; guarded by deferred_lock.
    std::map<base::Uuid, JobTransition> deferred_writes;
};

// Passes until the worker is gone; logs a failed pass and carries on.
rt::Task<void> worker_loop(std::weak_ptr<Worker> worker);
// Starts worker_loop as a detached task holding only a weak reference.
void spawn_worker(rt::Executor executor, const std::shared_ptr<Worker>& worker);

// One pass; the error is that of the job write or active-job listing that ended it.
rt::Task<api::Result<void>> run_pass(Worker& worker);

// The provider's transcription of `audio`, cut off after `timeout` (provider_timeout, with the
// provider's work cancelled). The permit is held until this ends.
rt::Task<api::Result<providers::Transcript>> run_recognition(OpenedAudio audio, TranscriptionOptions options,
                                                             rt::Duration timeout, WorkPermit permit,
                                                             providers::ProviderHandle provider);

// Live mode for a saved, succeeded, not canceled job; silent about every failure.
rt::Task<void> resume_live_mode(Worker& worker, base::Uuid job_id);

// The first provider of the list that serves `id`.
providers::ProviderHandle find_provider(const providers::ProviderList& list, providers::ProviderId id);

}  // namespace jobs::runtime
