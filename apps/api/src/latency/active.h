#pragma once
// Active latency records: the record of each running transcription attempt lives in memory,
// keyed by its recording id (at most 64), and is stored in `latency.json` with stage durations
// computed afresh from the recording's trace each time it is finished. All operations are
// best-effort and report nothing. Those that touch the file (start_record without a "mode"
// detail, job_stored, finish_record, remove_recordings) block on the disk: call them from the
// blocking pool. start_provider_attempt and set_warm_state only touch memory.
//
// Locks: the active-record mutex is held for map work only; the latency file lock is taken
// before it, never after; the trace table's lock is always taken alone.
#include "latency/record.h"
#include "latency/trace.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace latency {

// Where a job stands when it is handed over; queued after a failed provider attempt means
// another attempt follows.
enum class JobPhase : std::uint8_t { queued, transcribing, succeeded, failed };

// What the latency records need of a job.
struct JobFacts {
    base::Uuid attempt_id;    // the job's id
    base::Uuid recording_id;  // the job request's recording
    std::optional<base::Uuid> retry_of;
    ProviderId provider = ProviderId::local;  // of the request's model selection
    std::string model;
    JobPhase phase = JobPhase::queued;
};

inline constexpr std::size_t max_active_records = 64;

// The stage durations a trace gives for an attempt with this provider and outcome. "upload" and
// "cleanup" are never computed here; "asr" only for the local provider; "raw_availability" only
// once the attempt succeeded.
StageDurations stage_durations(const LatencyTrace& trace, ProviderId provider, AttemptOutcome outcome);

class ActiveRecords {
public:
    ActiveRecords(TraceTable& traces, FileLock& lock) : traces_(traces), lock_(lock) {}
    ActiveRecords(const ActiveRecords&) = delete;
    ActiveRecords& operator=(const ActiveRecords&) = delete;

    // Right after the job's record is durable (the job store then marks "job_durable"): keeps the
    // trace's capture part and starts attempt 0 as pending. The mode comes from the trace, else
    // from the file's last record of the job, else "regular".
    void start_record(const JobFacts& job, const std::filesystem::path& latency_file);
    // Before the runner takes up a queued job: start_record unless this job's record is active.
    void ensure_record(const JobFacts& job, const std::filesystem::path& latency_file);
    // Once the job holds a work slot (the runner then marks "recognition_started" and finishes).
    void start_provider_attempt(const JobFacts& job, std::uint64_t attempt);
    void set_warm_state(const base::Uuid& recording_id, WarmState warm);
    // After the runner stored the status that ends a provider attempt: stores the attempt as
    // succeeded or failed; a job queued again restarts its trace from the capture part and marks
    // "job_durable" anew.
    void job_stored(const JobFacts& job, const std::filesystem::path& latency_file);
    // Computes the stages, merges with the stored version of the attempt and stores the record
    // at the end of its file (at most 256 kept). Without an active record nothing is written.
    void finish_record(const base::Uuid& recording_id);
    // Removes the records (stored and active) of these recordings; every one of that file when
    // the list is empty.
    void remove_recordings(const std::filesystem::path& latency_file, const std::vector<base::Uuid>& recording_ids);

    // A copy of the active record of a recording, for inspection.
    std::optional<Record> active(const base::Uuid& recording_id) const;
    std::size_t size() const;

private:
    struct Entry {
        std::filesystem::path file;
        Record record;
    };

    TraceTable& traces_;
    FileLock& lock_;
    mutable std::mutex mutex_;
    std::unordered_map<base::Uuid, Entry> entries_;
    bool unusable_ = false;
};

// The process-wide table, over the process-wide traces and file lock.
ActiveRecords& active_records();

void start_record(const JobFacts& job, const std::filesystem::path& latency_file);
void ensure_record(const JobFacts& job, const std::filesystem::path& latency_file);
void start_provider_attempt(const JobFacts& job, std::uint64_t attempt);
void set_warm_state(const base::Uuid& recording_id, WarmState warm);
void job_stored(const JobFacts& job, const std::filesystem::path& latency_file);
void finish_record(const base::Uuid& recording_id);
void remove_recordings(const std::filesystem::path& latency_file, const std::vector<base::Uuid>& recording_ids);

}  // namespace latency
