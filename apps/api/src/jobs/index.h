#pragma once
// The in-memory index of the jobs folder: keys and state sets only, never the records. Rebuilt
// from the folder when needed and brought up to date after every durable job write.
#include "base/uuid.h"
#include "jobs/records.h"

#include <compare>
#include <cstdint>
#include <set>
#include <unordered_map>

namespace jobs::disk {

// Jobs order by creation time, then by the 16 bytes of the id (the order of its text).
struct JobKey {
    std::uint64_t created_at_ms = 0;
    base::Uuid id;

    auto operator<=>(const JobKey&) const = default;
};

inline JobKey key_of(const Job& job) { return JobKey{job.created_at_ms, job.id}; }

struct JobIndex {
    std::unordered_map<base::Uuid, base::Uuid> by_idempotency_key;  // key -> job id
    std::unordered_map<base::Uuid, base::Uuid> recording_by_job;    // job id -> recording id
    std::set<JobKey> active_jobs;     // queued or transcribing
    std::set<JobKey> succeeded_jobs;  // succeeded and not canceled
    std::set<base::Uuid> pending_cleanups;  // succeeded with a cleanup result `pending`

    // Records the job's keys and moves it into the set its status belongs to; nothing is ever
    // removed from the two maps.
    void insert(const Job& job);
};

}  // namespace jobs::disk
