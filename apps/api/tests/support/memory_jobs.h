#pragma once
// Jobs kept in memory for the mode store, the batch item and their benchmarks: `put` a job and
// `load_job` answers it (each load counted); the other operations are not used by them.
#include "jobs/disk.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace jobs::testing {

class MemoryJobs final : public disk::JobAccess {
public:
    std::filesystem::path latency;
    std::atomic<int> loads{0};

    void put(Job job) {
        std::lock_guard lock(mutex_);
        jobs_[job.id] = std::move(job);
    }
    std::filesystem::path latency_path() const override { return latency; }
    rt::Task<api::Result<Job>> create_transcription(TranscriptionRequest) override { co_return base::fail(unused()); }
    rt::Task<api::Result<Job>> load_job(base::Uuid id) override {
        ++loads;
        std::lock_guard lock(mutex_);
        auto found = jobs_.find(id);
        if (found == jobs_.end()) co_return base::fail(disk::job_not_found());
        co_return found->second;
    }
    rt::Task<api::Result<Job>> update_status(base::Uuid, JobStatus) override { co_return base::fail(unused()); }
    rt::Task<api::Result<std::vector<Job>>> reload() override { co_return std::vector<Job>{}; }

private:
    static api::ApiError unused() { return api::ApiError::make(api::ErrorCode::not_implemented, "unused", false); }

    std::mutex mutex_;
    std::map<base::Uuid, Job> jobs_;
};

}  // namespace jobs::testing
