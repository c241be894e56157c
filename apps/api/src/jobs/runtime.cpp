#include "jobs/runtime.h"

#include "jobs/pool.h"
#include "jobs/recovery.h"
#include "lib/data_changes.h"
#include "lib/private_storage.h"
#include "local_stt/client.h"
#include "local_stt/silence.h"
#include "providers/cloud/normalize.h"
#include "providers/cloud/provider.h"
#include "recordings/disk.h"
#include "recordings/http.h"
#include "recordings/job_audio.h"
#include "recordings/store.h"
#include "runtime/spawn.h"

#include <asio/this_coro.hpp>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace jobs::runtime {
namespace {

// The cloud backends (openai, gemini, grok), then the local speech client. Blocking.
providers::ProviderList default_providers(const limits::setting::Environment& env, rt::Executor executor) {
    auto list = providers::cloud::ProviderRegistry::from_environment(env, executor);
    for (auto& local : local_stt::Client::build(env, std::optional<rt::Executor>(executor))) list.push_back(std::move(local));
    return list;
}

namespace fs = std::filesystem;
namespace files = platform::files;

api::ApiError storage_failure(std::error_code cause = {}) { return recordings::disk::storage_failed(cause); }

api::ApiError data_dir_in_use() {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(data_dir_in_use_message), true);
}

// `tamble.lock` without waiting. Someone else holding it (or replacing the file under us) is the
// in-use answer; a file that cannot be opened at all is the storage failure.
api::Result<files::ExclusiveLock> lock_data_dir(const fs::path& data_dir) {
    auto lock = files::try_lock_exclusive(data_dir / "tamble.lock");
    if (lock) return std::move(*lock);
    const int code = lock.error().value();
    if (code == EWOULDBLOCK || code == EAGAIN || code == ENOLCK || code == ESTALE) return base::fail(data_dir_in_use());
    return base::fail(storage_failure(lock.error()));
}

// Nothing of an earlier run's previews survives; links inside are removed, never followed.
base::IoResult<void> empty_previews(const fs::path& previews_dir) {
    if (auto removed = files::remove_tree(previews_dir); !removed) return removed;
    return files::mkdirs(previews_dir);
}

// Blocking: the ids whose live processing record (`modes/<id>/<id>.json`) is missing. A test
// that fails counts as missing.
std::vector<base::Uuid> without_processing_record(const fs::path& modes_dir, const std::vector<base::Uuid>& ids) {
    std::vector<base::Uuid> missing;
    for (const auto& id : ids) {
        const auto text = id.to_string();
        auto there = files::exists(modes_dir / text / (text + ".json"));
        if (!there || !*there) missing.push_back(id);
    }
    return missing;
}

// Detached after the opening: live mode for finished jobs that never got it, one at a time.
rt::Task<void> resume_live_modes(std::weak_ptr<JobsRuntime> weak, LiveModeStart start) {
    std::vector<base::Uuid> pending;
    {
        auto runtime = weak.lock();
        if (!runtime) co_return;
        auto ids = co_await runtime->jobs->succeeded_job_ids();
        if (!ids || ids->empty()) co_return;
        auto test = [dir = runtime->modes_dir, ids = std::move(*ids)] { return without_processing_record(dir, ids); };
        auto missing = co_await detail::on_pool(std::move(test));
        if (!missing) co_return;
        pending = std::move(*missing);
    }
    for (const auto& id : pending) {
        auto runtime = weak.lock();
        if (!runtime) co_return;
        auto started = start(std::move(runtime), id);
        co_await std::move(started);
    }
}

rt::Task<void> continue_after_success(std::weak_ptr<JobsRuntime> weak, LiveModeStart start, base::Uuid job_id) {
    auto runtime = weak.lock();
    if (!runtime) co_return;
    auto started = start(std::move(runtime), job_id);
    co_await std::move(started);
}

}  // namespace

void JobsRuntime::wake_worker() const {
    if (worker) worker->worker_wake.notify_one();
}

rt::Task<void> recover_interrupted_jobs(disk::JobStore& store, std::vector<Job> active, Diagnostics diagnostics) {
    for (auto& job : active) {
        if (!std::holds_alternative<Transcribing>(job.status)) continue;
        // The attempt's latency record is closed whatever becomes of the write.
        if (auto latency = store.latency()) {
            auto fail = [latency, file = store.latency_path(), id = job.id] {
                latency->fail_pending_record(file, id);
                return true;
            };
            co_await detail::on_pool(std::move(fail));
        }
        auto transition = recover_interrupted_job(job, store.now_ms());
        auto saved = co_await store.update_job(job.id, std::move(transition), false);
        if (saved) continue;
        // Gone since the index load (removed, or set aside as unreadable): nothing to settle.
        if (saved.error().code == api::ErrorCode::recording_not_found) continue;
        // A full disk or a failing write must not keep the saved history from opening; the job
        // stays `transcribing`, which the worker's pass and every later opening settle the same way.
        if (diagnostics) diagnostics(LogLevel::warning, log_target, recovery_deferred_message);
    }
}

rt::Task<void> recover_pending_cleanups(disk::JobStore& store, Diagnostics diagnostics) {
    auto ids = co_await store.pending_cleanup_ids();
    if (!ids) co_return;
    for (const auto& id : *ids) {
        auto job = co_await store.load_job(id);
        if (!job) continue;
        auto* done = std::get_if<Succeeded>(&job->status);
        if (!done || !std::holds_alternative<cleanup::ResultPending>(done->result.cleanup)) continue;
        Succeeded failed = *done;
        failed.result.cleanup = cleanup::ResultFailed{
            api::ApiError::make(api::ErrorCode::provider_failed, std::string(cleanup_stopped_message), true)};
        JobTransition transition{std::move(failed), std::nullopt};
        auto saved = co_await store.update_job(id, std::move(transition), false);
        if (!saved && diagnostics)
            diagnostics(LogLevel::warning, log_target, "Cleanup recovery write deferred; the original transcript remains available");
    }
}

rt::Task<api::Result<RuntimeHandle>> open_runtime(StartOptions options) {
    const auto& env = *options.env;
    const auto opened_at = std::chrono::system_clock::now();
    const auto installation = options.installation ? *options.installation : desktop_settings::running_installation();
    auto paths = desktop_settings::resolve_paths(env, installation);
    if (!paths) co_return base::fail(std::move(paths.error()));
    auto max_upload = limits::storage::max_upload_bytes(env);
    if (!max_upload) co_return base::fail(std::move(max_upload.error()));
    auto limits = limits::setting::Limits::from_environment(env);
    if (!limits) co_return base::fail(std::move(limits.error()));
    auto executor = co_await asio::this_coro::executor;

    auto runtime = std::make_shared<JobsRuntime>();
    runtime->data_dir = paths->data_dir;
    runtime->state_dir = paths->state_dir;
    runtime->previews_dir = paths->data_dir / "previews";
    runtime->references_dir = paths->data_dir / "references";
    runtime->modes_dir = paths->data_dir / "modes";
    const fs::path& data_dir = runtime->data_dir;

    // The data directory, private to the user, then its lock before anything in it is touched.
    auto make_private = [data_dir] { return lib::ensure_private_directory(data_dir); };
    auto made = co_await rt::blocking_io(std::move(make_private));
    if (!made) co_return base::fail(storage_failure(made.error()));
    auto take_lock = [data_dir] { return lock_data_dir(data_dir); };
    auto locked = co_await detail::on_pool(std::move(take_lock));
    if (!locked) co_return base::fail(storage_failure());
    if (!*locked) co_return base::fail(std::move(locked->error()));
    runtime->data_lock = std::move(**locked);

    runtime->work = WorkLimits::create(*limits);
    auto previews = [dir = runtime->previews_dir] { return empty_previews(dir); };
    auto emptied = co_await rt::blocking_io(std::move(previews));
    if (!emptied) co_return base::fail(storage_failure(emptied.error()));

    limits::storage::LedgerServices services;
    services.executor = executor;
    runtime->ledger = limits::storage::StorageLedger::create(data_dir, *limits, std::move(services));
    // The user's own limit before any write reserves room: data over the default but within it
    // is not refused.
    auto saved_limit = limits::storage::apply_saved_limit(runtime->ledger, env, !paths->self_hosted);
    runtime->storage_limit = co_await std::move(saved_limit);
    runtime->ledger->register_root(runtime->modes_dir);

    recordings::store::StoreConfig store_config;
    store_config.data_dir = data_dir;
    store_config.ledger = runtime->ledger;
    store_config.max_upload_bytes = *max_upload;
    auto recordings = co_await recordings::store::open(std::move(store_config));
    if (!recordings) co_return base::fail(std::move(recordings.error()));
    runtime->recordings = std::move(*recordings);
    auto audio = recordings::job_audio::of_store(runtime->recordings);

    disk::JobStoreConfig job_config;
    job_config.jobs_dir = data_dir / "jobs";
    auto jobs_created = co_await recordings::disk::create_dir_all(job_config.jobs_dir);
    if (!jobs_created) co_return base::fail(std::move(jobs_created.error()));
    // Temporary files of job, latency and storage-limit writes a previous process left unfinished;
    // under the data lock nobody else writes here. A failure leaves them to the next opening.
    (void)co_await recordings::disk::sweep_temporary_files(job_config.jobs_dir);
    (void)co_await recordings::disk::sweep_temporary_files(data_dir);
    job_config.limits = *limits;
    job_config.recordings = audio;
    job_config.work = runtime->work;
    job_config.ledger = runtime->ledger;
    job_config.take_audio_preparation = local_stt::silence::take_preparation;
    job_config.diagnostics = options.diagnostics;
    job_config.data_changed = lib::notify_data_changed;
    runtime->jobs = std::make_shared<disk::JobStore>(std::move(job_config));

    // The index load (at most 8 files read at once, unreadable ones set aside) and the queue
    // slots of the active jobs, then the interrupted ones settled.
    auto active = co_await runtime->jobs->reload();
    if (!active) co_return base::fail(std::move(active.error()));
    co_await recover_interrupted_jobs(*runtime->jobs, std::move(*active), options.diagnostics);
    co_await recover_pending_cleanups(*runtime->jobs, options.diagnostics);
    runtime->deletion_jobs = recordings::http::job_store_check(runtime->jobs, {});

    // Building the providers reads the speech engine's state files: on the blocking pool.
    auto build_providers = [&options, &env, executor]() {
        return options.providers ? options.providers(env, executor) : default_providers(env, executor);
    };
    auto built = co_await detail::on_pool(std::move(build_providers));
    if (!built) co_return base::fail(storage_failure());
    runtime->providers = std::move(*built);
    providers::cloud::attach_ledger(runtime->providers, runtime->ledger);
    // The 16 kHz copies of cloud requests that an ended process left behind; under the data lock
    // no request of another process writes them. A failure leaves them to the next opening.
    (void)co_await providers::cloud::normalize::sweep_prepared_copies_async(runtime->recordings->recordings_dir, opened_at);
    auto worker = std::make_shared<Worker>();
    worker->jobs = runtime->jobs;
    worker->providers = runtime->providers;
    worker->recordings = audio;
    worker->work = runtime->work;
    worker->work_timeout = limits->work_timeout;
    worker->diagnostics = options.diagnostics;
    std::weak_ptr<JobsRuntime> weak = runtime;
    if (options.continue_live_mode) {
        worker->live_mode = [weak, start = options.continue_live_mode](const Job& job) {
            return continue_after_success(weak, start, job.id);
        };
    }
    runtime->worker = worker;
    if (options.run_worker) spawn_worker(executor, worker);
    if (options.continue_live_mode)
        rt::spawn(executor, resume_live_modes(weak, options.continue_live_mode), "live mode resume");
    co_return runtime;
}

RuntimeCell::RuntimeCell(StartOptions options) : options_(std::move(options)) {}

rt::Task<api::Result<RuntimeHandle>> RuntimeCell::get() {
    if (auto ready = cell_.get()) co_return ready;
    auto attempt = [this] {
        openings_.fetch_add(1);
        return open_runtime(options_);
    };
    auto opened = cell_.get_or_try_init(std::move(attempt));
    co_return co_await std::move(opened);
}

namespace {

struct ProcessCell {
    std::mutex mutex;
    StartOptions options;
    std::unique_ptr<RuntimeCell> cell;
    std::atomic<RuntimeCell*> ready{nullptr};
};

// Never destroyed: the runtime's tasks wait on its members with executors of the program's
// runtime, which is gone by the time static objects are destroyed at exit.
ProcessCell& process_state() {
    static auto* state = new ProcessCell();
    return *state;
}

RuntimeCell& process_cell() {
    auto& state = process_state();
    if (auto* cell = state.ready.load(std::memory_order_acquire)) return *cell;
    std::lock_guard lock(state.mutex);
    if (!state.cell) {
        state.cell = std::make_unique<RuntimeCell>(state.options);
        state.ready.store(state.cell.get(), std::memory_order_release);
    }
    return *state.cell;
}

}  // namespace

bool configure(StartOptions options) {
    auto& state = process_state();
    std::lock_guard lock(state.mutex);
    if (state.cell) return false;
    state.options = std::move(options);
    return true;
}

rt::Task<api::Result<RuntimeHandle>> shared() {
    auto opened = process_cell().get();
    co_return co_await std::move(opened);
}

rt::Task<api::Result<RuntimeHandle>> shared_state(RuntimeHandle preset) {
    if (preset) co_return preset;
    auto opened = shared();
    co_return co_await std::move(opened);
}

Getter process_getter() {
    return [] { return shared(); };
}

}  // namespace jobs::runtime
