#include "jobs/clear_storage.h"

#include "desktop_settings/state.h"
#include "latency/active.h"
#include "local_stt/preview.h"
#include "platform/files.h"
#include "recordings/deletion.h"
#include "recordings/disk.h"
#include "recordings/folders.h"
#include "recordings/removal.h"
#include "recordings/store.h"
#include "runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <variant>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace jobs::runtime {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

api::ApiError mode_storage_unavailable() {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(mode_storage_unavailable_message), true);
}

// unlink(2) where a missing file is nothing to do.
base::IoResult<void> unlink_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return base::fail(std::error_code(errno, std::generic_category()));
}

// Runs blocking work that answers an api::Result; a task that failed to run is the storage failure.
template <class F>
rt::Task<api::Result<void>> clear_blocking(F work) {
    try {
        auto done = co_await rt::blocking(std::move(work));
        co_return done;
    } catch (...) {
        co_return base::fail(recordings::disk::storage_failed(std::current_exception()));
    }
}

// Every saved job with every file it was read from, in (created_at_ms, id) order.
struct ListedJob {
    Job job;
    std::vector<fs::path> files;
};

rt::Task<api::Result<std::vector<ListedJob>>> list_jobs_with_files(fs::path jobs_dir) {
    auto gathered = std::make_shared<std::map<base::Uuid, ListedJob>>();
    disk::EachJob keep = [gathered](const fs::path& file, Job&& job) {
        auto [at, inserted] = gathered->try_emplace(job.id, ListedJob{std::move(job), {}});
        at->second.files.push_back(file);
    };
    auto read = co_await disk::read_dir_entries(std::move(jobs_dir), std::move(keep));
    if (!read) co_return base::fail(std::move(read.error()));
    std::vector<ListedJob> out;
    out.reserve(gathered->size());
    for (auto& [id, listed] : *gathered) out.push_back(std::move(listed));
    std::sort(out.begin(), out.end(), [](const ListedJob& a, const ListedJob& b) {
        if (a.job.created_at_ms != b.job.created_at_ms) return a.job.created_at_ms < b.job.created_at_ms;
        return a.job.id < b.job.id;
    });
    co_return out;
}

// Makes the job-event cursors stale once a removal started, however the step then ends.
class RemovalAnnouncement {
public:
    explicit RemovalAnnouncement(disk::JobStore& jobs) : jobs_(jobs) {}
    RemovalAnnouncement(const RemovalAnnouncement&) = delete;
    RemovalAnnouncement& operator=(const RemovalAnnouncement&) = delete;
    ~RemovalAnnouncement() {
        if (started_) jobs_.announce_removal();
    }
    void start() { started_ = true; }

private:
    disk::JobStore& jobs_;
    bool started_ = false;
};

// The job store's step, under its write lock.
rt::Task<api::Result<std::vector<base::Uuid>>> clear_recordings(disk::JobStore& jobs,
                                                                recordings::store::RecordingStore& recordings,
                                                                const std::vector<base::Uuid>& recording_ids,
                                                                bool include_transcripts) {
    auto writes = co_await jobs.lock_writes();
    auto listed = co_await list_jobs_with_files(jobs.jobs_dir());
    if (!listed) co_return base::fail(std::move(listed.error()));
    for (const auto& entry : *listed) {
        const auto& status = entry.job.status;
        if (std::holds_alternative<Queued>(status) || std::holds_alternative<Transcribing>(status))
            co_return base::fail(
                api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(clear_jobs_active_message), true));
    }
    const std::set<base::Uuid> wanted(recording_ids.begin(), recording_ids.end());
    std::vector<base::Uuid> job_ids;
    std::vector<fs::path> job_files;
    for (const auto& entry : *listed) {
        if (!wanted.contains(entry.job.request.recording_id)) continue;
        job_ids.push_back(entry.job.id);
        job_files.insert(job_files.end(), entry.files.begin(), entry.files.end());
    }

    RemovalAnnouncement announcement(jobs);
    if (include_transcripts) {
        jobs.unload_index_locked();
        if (!recording_ids.empty()) {
            auto forget = [latency_file = jobs.latency_path(), recording_ids] {
                latency::remove_recordings(latency_file, recording_ids);
                return true;
            };
            try {
                (void)co_await rt::blocking(std::move(forget));
            } catch (...) {
                // The latency records are bookkeeping; a failed pass leaves them for the next clear.
            }
        }
        announcement.start();
        auto removed = co_await recordings::disk::remove_recordings(recordings, recording_ids);
        if (!removed) co_return base::fail(std::move(removed.error()));
        auto remove_files = [job_files = std::move(job_files)]() -> api::Result<void> {
            for (const auto& file : job_files)
                if (::unlink(file.c_str()) != 0)
                    return base::fail(recordings::disk::storage_failed(std::error_code(errno, std::generic_category())));
            return {};
        };
        auto files_removed = co_await clear_blocking(std::move(remove_files));
        if (!files_removed) co_return base::fail(std::move(files_removed.error()));
    } else {
        announcement.start();
        for (const auto& id : recording_ids) {
            auto loaded = co_await recordings::folders::load_recording(recordings, id);
            if (!loaded) {
                if (loaded.error().code == api::ErrorCode::recording_not_found) continue;
                co_return base::fail(std::move(loaded.error()));
            }
            auto deleted = co_await recordings::deletion::delete_recording(recordings, id);
            if (!deleted) co_return base::fail(std::move(deleted.error()));
        }
    }
    co_return job_ids;
}

}  // namespace

rt::Task<api::Result<Hold>> ClearServices::desktop_model_lock(const JobsRuntime& runtime) {
    auto state = co_await desktop_settings::shared_state();
    // Without the settings state there is no engine whose models clearing could disturb.
    if (!state || !(*state)->engine) co_return Hold{};
    if ((*state)->paths.data_dir.lexically_normal() != runtime.data_dir.lexically_normal()) co_return Hold{};
    auto guard = co_await (*state)->engine->try_lock_models();
    if (!guard) co_return base::fail(std::move(guard.error()));
    co_return std::make_shared<desktop_settings::ModelsGuard>(std::move(*guard));
}

api::Result<void> forget_mode_records(const fs::path& modes_dir, const std::vector<base::Uuid>& recording_ids,
                                      const std::vector<base::Uuid>& job_ids) {
    // A runtime without a modes folder keeps no mode records; a relative name would be the
    // working directory's.
    if (modes_dir.empty()) return {};
    for (const auto& id : recording_ids)
        if (!unlink_if_present(modes_dir / "captures" / (id.to_string() + ".json"))) return base::fail(mode_storage_unavailable());
    for (const auto& id : job_ids) {
        const auto folder = modes_dir / id.to_string();
        auto status = files::lstat(folder);
        if (!status) {
            if (status.error() == std::errc::no_such_file_or_directory) continue;
            return base::fail(mode_storage_unavailable());
        }
        if (status->type != files::FileType::directory) return base::fail(mode_storage_unavailable());
        if (!files::remove_tree(folder)) return base::fail(mode_storage_unavailable());
    }
    return {};
}

api::Result<void> forget_references(const fs::path& references_dir, const std::vector<base::Uuid>& recording_ids) {
    if (references_dir.empty()) return {};
    for (const auto& id : recording_ids) {
        auto removed = unlink_if_present(references_dir / (id.to_string() + ".json"));
        if (!removed) return base::fail(recordings::disk::storage_failed(removed.error()));
    }
    return {};
}

rt::Task<api::Result<std::vector<base::Uuid>>> clear_storage(RuntimeHandle runtime, std::vector<base::Uuid> recording_ids,
                                                             bool include_transcripts, ClearServices services) {
    // Declared in the order taken, so they go in the reverse order.
    Hold batches;
    if (services.guard_batches) {
        auto held = co_await services.guard_batches(*runtime);
        if (!held) co_return base::fail(std::move(held.error()));
        batches = std::move(*held);
    }
    Hold models;
    if (services.lock_models) {
        auto held = co_await services.lock_models(*runtime);
        if (!held) co_return base::fail(std::move(held.error()));
        models = std::move(*held);
    }
    Hold processing;
    if (services.guard_processing) {
        auto held = co_await services.guard_processing(*runtime);
        if (!held) co_return base::fail(std::move(held.error()));
        processing = std::move(*held);
    }
    auto preview = local_stt::preview::reset_previews();
    if (!preview) co_return base::fail(std::move(preview.error()));

    auto job_ids = co_await clear_recordings(*runtime->jobs, *runtime->recordings, recording_ids, include_transcripts);
    if (!job_ids) co_return base::fail(std::move(job_ids.error()));

    if (include_transcripts) {
        if (services.forget_batches) {
            auto forgotten = co_await services.forget_batches(*runtime, recording_ids);
            if (!forgotten) co_return base::fail(std::move(forgotten.error()));
        }
        auto forget_modes = [modes_dir = runtime->modes_dir, recording_ids, ids = *job_ids] {
            return forget_mode_records(modes_dir, recording_ids, ids);
        };
        auto modes_forgotten = co_await clear_blocking(std::move(forget_modes));
        processing.reset();
        if (!modes_forgotten) {
            // A pool that failed the task is a failure of the mode storage as well.
            if (modes_forgotten.error().message != mode_storage_unavailable_message)
                co_return base::fail(mode_storage_unavailable());
            co_return base::fail(std::move(modes_forgotten.error()));
        }
        auto forget_refs = [references_dir = runtime->references_dir, recording_ids] {
            return forget_references(references_dir, recording_ids);
        };
        auto references_forgotten = co_await clear_blocking(std::move(forget_refs));
        if (!references_forgotten) co_return base::fail(std::move(references_forgotten.error()));
    }

    for (const auto& provider : runtime->providers)
        if (provider) provider->clear_caches();
    if (runtime->ledger) runtime->ledger->measure_now();
    co_return std::move(*job_ids);
}

}  // namespace jobs::runtime
