#include "jobs/index.h"

namespace jobs::disk {

void JobIndex::insert(const Job& job) {
    by_idempotency_key.insert_or_assign(job.request.idempotency_key, job.id);
    recording_by_job.insert_or_assign(job.id, job.request.recording_id);
    const JobKey key = key_of(job);
    const auto* done = std::get_if<Succeeded>(&job.status);
    if (done && std::holds_alternative<cleanup::ResultPending>(done->result.cleanup))
        pending_cleanups.insert(job.id);
    else
        pending_cleanups.erase(job.id);
    if (is_active(job.status)) {
        succeeded_jobs.erase(key);
        active_jobs.insert(key);
        return;
    }
    active_jobs.erase(key);
    const bool canceled = job.recovery && job.recovery->canceled;
    if (std::holds_alternative<Succeeded>(job.status) && !canceled)
        succeeded_jobs.insert(key);
    else
        succeeded_jobs.erase(key);
}

}  // namespace jobs::disk
