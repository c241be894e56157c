#pragma once
// The local API's process-wide state, `JobsRuntime`: the data directory under its lock, the
// storage ledger, the recording and job stores, the work limits, the providers and the background
// job worker. It is opened once, on first use, by whichever caller comes first (a route, the
// desktop's setup step, a shell task) and then shared by all of them through one getter.
//
// Opening, in this order: folders and limits from the environment; the data directory created
// private; `tamble.lock` taken without waiting; `previews` emptied; the saved device limit applied
// (before anything reserves room); the mode folder counted by the ledger; the recording store
// opened (abandoned uploads removed); the job index loaded and its queue slots taken; interrupted
// jobs settled durably where their writes succeed; the worker started. A failed opening keeps
// nothing (the lock is closed) and the next call tries again.
#include "api_error.h"
#include "base/uuid.h"
#include "desktop_settings/paths.h"
#include "jobs/disk.h"
#include "jobs/neighbours.h"
#include "jobs/runtime_work.h"
#include "jobs/worker.h"
#include "limits/setting.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "providers/provider.h"
#include "runtime/once_cell.h"
#include "runtime/task.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace recordings::store {
struct RecordingStore;
}
namespace cleanup::modes::store {
struct ModeStore;
}
namespace recordings::http {
class DeletionJobs;
}

namespace jobs::runtime {

inline constexpr std::string_view data_dir_in_use_message =
    "Data directory is already in use by another Velloran Sorvane process; use a separate TAMBLE_DATA_DIR.";
inline constexpr std::string_view recovery_deferred_message =
    "Job recovery write deferred; retained history remains readable";

struct JobsRuntime;

// The transcription providers of a runtime, in registry order; built once per opening.
using ProviderFactory =
    std::function<providers::ProviderList(const limits::setting::Environment& env, rt::Executor executor)>;

// Live mode for a saved, succeeded job: the mode store fills it. Called by the resume pass for
// finished jobs without a processing record, and by the worker after each success.
using LiveModeStart = std::function<rt::Task<void>(std::shared_ptr<JobsRuntime> runtime, base::Uuid job_id)>;

struct StartOptions {
    // Read once per opening; must outlive every opening.
    const limits::setting::Environment* env = &limits::setting::process_environment();
    // Locates a packaged installation; the running executable when empty.
    std::optional<desktop_settings::Installation> installation;
    // The local speech client of the environment when empty.
    ProviderFactory providers;
    // Nothing until the mode store exists.
    LiveModeStart continue_live_mode;
    // Tools and tests that look at the opened stores without a worker changing them.
    bool run_worker = true;
    Diagnostics diagnostics = log_to_stderr;
};

// Members are destroyed in reverse order: the data lock, declared first, goes last.
struct JobsRuntime {
    platform::files::ExclusiveLock data_lock;  // tamble.lock, held as long as the runtime lives
    std::filesystem::path data_dir;
    std::filesystem::path state_dir;
    std::filesystem::path previews_dir;    // emptied at every opening
    std::filesystem::path references_dir;  // neither created nor read here
    std::filesystem::path modes_dir;       // `modes` in the data directory, counted in its usage
    providers::ProviderList providers;
    std::shared_ptr<limits::storage::StorageLedger> ledger;
    std::shared_ptr<recordings::store::RecordingStore> recordings;
    std::shared_ptr<disk::JobStore> jobs;
    std::shared_ptr<WorkLimits> work;
    // storage-limit.json's record, only inside the desktop app: the storage-limit commands need it.
    std::optional<limits::storage::StorageLimitFile> storage_limit;
    std::shared_ptr<Worker> worker;  // runs detached with a weak reference
    std::shared_ptr<recordings::http::DeletionJobs> deletion_jobs;
    // The mode store, opened by its first user (cleanup::modes::routes::mode_store).
    rt::OnceCell<cleanup::modes::store::ModeStore> mode_store;

    // Starts the worker's next pass now (or right after the running one).
    void wake_worker() const;
};

using RuntimeHandle = std::shared_ptr<JobsRuntime>;
using Getter = std::function<rt::Task<api::Result<RuntimeHandle>>()>;

// One opening attempt, in the caller's task; the lock and everything else go when it fails.
rt::Task<api::Result<RuntimeHandle>> open_runtime(StartOptions options);

// Every interrupted (`transcribing`) job of `active` settled through the store's update: latency
// record failed, then the recovery rule's status and record written durably. A write that fails
// is logged as deferred (warning, message only) and its job stays as stored, for the worker's
// pass or the next opening; the jobs after it are still settled. Never fails.
rt::Task<void> recover_interrupted_jobs(disk::JobStore& store, std::vector<Job> active, Diagnostics diagnostics);

// Every succeeded job whose cleanup is still `pending` (no run of this process can be behind it
// yet) gets the failed outcome with cleanup_stopped_message, so a new request can start again. A
// write that fails is logged as deferred and left for the next opening. Never fails.
rt::Task<void> recover_pending_cleanups(disk::JobStore& store, Diagnostics diagnostics);

// A runtime cell: one opening however many callers race, the same runtime for all of them once
// one succeeded, and a fresh attempt after a failure. After the opening a call costs one atomic
// load and a reference count.
class RuntimeCell {
public:
    explicit RuntimeCell(StartOptions options = {});
    RuntimeCell(const RuntimeCell&) = delete;
    RuntimeCell& operator=(const RuntimeCell&) = delete;

    rt::Task<api::Result<RuntimeHandle>> get();
    // The runtime when opened, else null; never opens.
    RuntimeHandle peek() const { return cell_.get(); }
    // Opening attempts started so far.
    std::size_t openings() const { return openings_.load(); }

private:
    StartOptions options_;
    rt::OnceCell<JobsRuntime> cell_;
    std::atomic<std::size_t> openings_{0};
};

// Sets how the process-wide runtime opens; only before its first use (false afterwards).
bool configure(StartOptions options);
// The process-wide runtime (JobsRuntime::shared).
rt::Task<api::Result<RuntimeHandle>> shared();
// The routes' getter: `preset` unchanged when given, else the process-wide runtime.
rt::Task<api::Result<RuntimeHandle>> shared_state(RuntimeHandle preset = nullptr);
// shared() as a getter value for the routers.
Getter process_getter();

}  // namespace jobs::runtime
