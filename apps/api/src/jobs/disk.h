#pragma once
// The job store: one JSON file per job in the jobs folder (the file is the job's only state), an
// in-memory index over the folder, idempotent creation, the one update path every change of a job
// goes through, and the three announcements of each durable change (event ring, change channel,
// data-changed signal).
//
// Locks, in order: `index` (asynchronous, one holder, held across the file reads and writes of a
// creation or an update, so all job writes of one store are serialised), then at most one of the
// short locks (queue slots, event ring, jobs found under other names), never two at once and never
// across a wait.
#include "api_error.h"
#include "base/uuid.h"
#include "jobs/events.h"
#include "jobs/index.h"
#include "jobs/neighbours.h"
#include "jobs/records.h"
#include "limits/setting.h"
#include "runtime/broadcast.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace limits::storage {
class StorageLedger;
}
namespace recordings::store {
struct RecordingStore;
}

namespace jobs::disk {

inline constexpr std::uint64_t max_record_bytes = 4'194'304;   // a whole job file, 4 MiB
inline constexpr std::uint64_t max_request_bytes = 131'072;    // the compact request, 128 KiB
inline constexpr std::size_t max_model_name_bytes = 256;
inline constexpr std::size_t concurrent_loads = 8;            // job files read at once in a scan
inline constexpr std::size_t change_buffer = 32;              // messages per change subscriber

inline constexpr std::string_view log_target = "kasbon_tamble_api::jobs::disk";
inline constexpr std::string_view job_not_found_message = "Transcription job was not found.";
inline constexpr std::string_view recording_has_active_jobs_message =
    "Recording has queued or active transcription; wait for it to finish before deleting.";
inline constexpr std::string_view record_too_large_message =
    "Job result exceeds the 4 MiB storage limit; retained audio is available.";

// recording_not_found, not retryable: a job id without a file.
api::ApiError job_not_found();

// The latency bookkeeping the store and the worker report to (latency::). Every call is
// fire-and-forget and never fails the caller; the ones that may touch latency.json (start_record,
// ensure_record, job_stored, finish_record, fail_pending_record) are run on the blocking pool.
class JobLatency {
public:
    virtual ~JobLatency() = default;
    // Memory only.
    virtual void mark(const base::Uuid& recording_id, std::string_view stage) = 0;
    virtual void start_provider_attempt(const Job& job, std::uint64_t attempt) = 0;
    // May block on the latency file.
    virtual void start_record(const Job& job, const std::filesystem::path& latency_file) = 0;
    virtual void ensure_record(const Job& job, const std::filesystem::path& latency_file) = 0;
    virtual void job_stored(const Job& job, const std::filesystem::path& latency_file) = 0;
    virtual void finish_record(const base::Uuid& recording_id) = 0;
    virtual void fail_pending_record(const std::filesystem::path& latency_file, const base::Uuid& job_id) = 0;
};

// The process-wide latency traces and records.
std::shared_ptr<JobLatency> process_latency();

// Everything a store is opened with. Only `jobs_dir` is required; an empty member means none
// (no reservation, no slot accounting, no audio check, no latency), for tests and tools.
struct JobStoreConfig {
    std::filesystem::path jobs_dir;  // its parent is the data directory
    limits::setting::Limits limits;
    std::shared_ptr<RecordingAudio> recordings;
    std::shared_ptr<WorkCapacity> work;
    std::shared_ptr<limits::storage::StorageLedger> ledger;  // each record write reserves its size
    std::shared_ptr<JobLatency> latency = process_latency();
    TakeAudioPreparation take_audio_preparation;
    std::function<void()> data_changed;  // notify_data_changed
    Diagnostics diagnostics = log_to_stderr;
    UnixClock clock;  // base::unix_now_ms when empty
};

// Takes each readable job of a scan with the file it came from; called once per file and never
// twice at once.
using EachJob = std::function<void(const std::filesystem::path& file, Job&& job)>;

// Whether a folder entry is named like a job file: a UUID in any of its text forms (32 digits,
// hyphenated, braced, `urn:uuid:`; digits of either case), then exactly ".json". The store itself
// writes only `<lowercase hyphenated id>.json`.
bool named_like_job_file(std::string_view name);

// Lists the jobs folder and loads every file named like a job file, at most 8 at a time, handing
// each job to `each` as its load completes (so a scan holds at most 8 records at once). Other
// names (temporary files among them) are passed over. The job is the record's own `id`, whatever
// the file is named. A listing or read failure of the folder or a file is the storage failure.
// Files whose content is not a job record are not a failure: they are returned. Takes no lock.
rt::Task<api::Result<std::vector<std::filesystem::path>>> read_dir_entries(std::filesystem::path jobs_dir, EachJob each);

// Every readable job of the folder sorted by (created_at_ms, id), each id once. Takes no lock.
rt::Task<api::Result<std::vector<Job>>> list_job_files(std::filesystem::path jobs_dir);

// How other components (the text-cleanup runner, the mode store) use the job store.
class JobAccess {
public:
    virtual ~JobAccess() = default;
    virtual std::filesystem::path latency_path() const = 0;
    virtual rt::Task<api::Result<Job>> create_transcription(TranscriptionRequest request) = 0;
    virtual rt::Task<api::Result<Job>> load_job(base::Uuid id) = 0;
    // The status applied with no change of the recovery record (a new cleanup of a result).
    virtual rt::Task<api::Result<Job>> update_status(base::Uuid id, JobStatus status) = 0;
    // The active jobs, read afresh, oldest first.
    virtual rt::Task<api::Result<std::vector<Job>>> reload() = 0;
};

class JobStore final : public JobAccess {
public:
    explicit JobStore(JobStoreConfig config);
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    const std::filesystem::path& jobs_dir() const { return config_.jobs_dir; }
    std::filesystem::path data_dir() const { return config_.jobs_dir.parent_path(); }
    std::filesystem::path job_path(const base::Uuid& id) const;
    // latency.json in the data directory.
    std::filesystem::path latency_path() const override;
    const limits::setting::Limits& limits() const { return config_.limits; }
    std::uint64_t now_ms() const;

    // Reads the job's file (its own name, or the other name the last scan found it under); no
    // index lock. A missing file, or one that holds another job, is job_not_found(); unreadable
    // content is set aside as `<name>.corrupt` and then answers as missing.
    rt::Task<api::Result<Job>> load_job(base::Uuid id) override;

    // Creates the job of `request`, or answers a repeat of it with the stored job.
    rt::Task<api::Result<Job>> create_transcription(TranscriptionRequest request) override;

    // The one way an existing job changes: re-read, cancel rules, status machine, the 4 MiB cap,
    // reservation, durable write, then index, queue slot, latency mark and the announcements.
    // The job returned equals its file at that moment.
    rt::Task<api::Result<Job>> update_job(base::Uuid id, JobTransition transition, bool cancel_retries);
    // update_job(queued, no recovery, cancel).
    rt::Task<api::Result<Job>> cancel_retries(base::Uuid id);
    // update_job(status, no recovery, no cancel): JobAccess::update_status.
    rt::Task<api::Result<Job>> update_status(base::Uuid id, JobStatus status) override;

    // The active jobs, each read afresh from its file, oldest first.
    rt::Task<api::Result<std::vector<Job>>> reload() override;
    rt::Task<api::Result<std::vector<base::Uuid>>> succeeded_job_ids();
    // Succeeded jobs whose stored cleanup result is `pending`.
    rt::Task<api::Result<std::vector<base::Uuid>>> pending_cleanup_ids();
    // The recordings the saved jobs transcribe (the index loaded first, under its lock).
    rt::Task<api::Result<std::set<base::Uuid>>> recording_ids();
    // Makes sure the index is loaded (takes the index lock).
    rt::Task<api::Result<void>> ensure_index();
    // Drops the index so that the next index operation rescans the folder (after removing jobs).
    rt::Task<void> unload_index();
    // unload_index for a caller that holds lock_writes.
    void unload_index_locked() { index_.reset(); }
    // The write lock that creation and every update take. A recording's deletion holds it from its
    // look at the recording's jobs until it has deleted, so no job is queued for it in between.
    rt::Task<rt::AsyncMutex::Guard> lock_writes();
    // With lock_writes held: whether a queued or transcribing job belongs to the recording.
    rt::Task<api::Result<bool>> has_active_job_locked(base::Uuid recording_id);

    // Event ring entry, change-channel message, data-changed signal, in this order.
    void announce_change(const Job& job);
    // After a removal of saved jobs or recordings was attempted, whether it succeeded or not:
    // every event cursor goes stale (its holder rebuilds from the folder), and the data-changed
    // signal is raised.
    void announce_removal();
    JobEvents& events() { return events_; }
    // Receives the jobs announced from now on; at most 32 buffered, the oldest dropped first.
    rt::BroadcastRing<JobSnapshot>::Receiver subscribe() { return changes_.subscribe(); }

    // Closes the attempt's latency record of a saved job (latency.json of the data directory);
    // on the blocking pool.
    rt::Task<void> record_latency(Job job);
    const std::shared_ptr<JobLatency>& latency() const { return config_.latency; }

    // How many queue slots the store holds for active jobs.
    std::size_t queue_slots_held() const;

private:
    // With the index lock held.
    rt::Task<api::Result<void>> load_index_locked();
    rt::Task<api::Result<Job>> create_locked(TranscriptionRequest request);
    rt::Task<api::Result<Job>> update_locked(base::Uuid id, JobTransition transition, bool cancel_retries);
    void set_aside(const std::filesystem::path& file, std::string_view why);
    // The file of a job: its own name, unless the last scan found it under another one.
    std::filesystem::path file_of(const base::Uuid& id) const;
    void release_slot(const base::Uuid& id);
    void log(LogLevel level, std::string_view message) const;

    JobStoreConfig config_;
    rt::BroadcastRing<JobSnapshot> changes_{change_buffer};
    rt::AsyncMutex index_lock_;
    std::optional<JobIndex> index_;  // guarded by index_lock_; empty: unloaded
    // Set when a job file turned out missing or unreadable outside the lock: rescan next time.
    std::atomic<bool> rescan_{false};
    mutable std::mutex slots_mutex_;
    std::map<base::Uuid, QueueSlot> queue_slots_;
    // Jobs the last scan found under another name than their own; written with the index lock
    // held, read by load_job without it. A job's next write moves it to its own name.
    mutable std::mutex elsewhere_mutex_;
    std::map<base::Uuid, std::filesystem::path> elsewhere_;
    JobEvents events_;
};

// Deletes a recording from `recordings` unless one of its jobs is queued or transcribing
// (idempotency_conflict, retryable). The job store's write lock is held from the listing of the job
// files until the deletion has returned, so no job can be queued for the recording in between;
// every attempted deletion, failed or not, makes the job-event cursors stale.
rt::Task<api::Result<void>> delete_recording_when_idle(JobStore& jobs, recordings::store::RecordingStore& recordings,
                                                       base::Uuid recording_id);

}  // namespace jobs::disk
