#include "cleanup/modes/routes.h"

#include "cleanup/modes/captured.h"
#include "cleanup/modes/processing.h"
#include "jobs/clear_storage.h"
#include "runtime/spawn.h"
#include "jobs/runtime.h"
#include "vocabulary/learning.h"

#include <asio/this_coro.hpp>

#include <atomic>
#include <mutex>

namespace cleanup::modes::routes {
namespace {

struct Configured {
    std::mutex mutex;
    OpeningOptions options;
    bool used = false;
};

Configured& configured() {
    static Configured instance;
    return instance;
}

OpeningOptions current_options() {
    auto& config = configured();
    std::lock_guard lock(config.mutex);
    config.used = true;
    return config.options;
}

}  // namespace

bool configure(OpeningOptions options) {
    auto& config = configured();
    std::lock_guard lock(config.mutex);
    if (config.used) return false;
    config.options = std::move(options);
    return true;
}

rt::Task<api::Result<StoreHandle>> mode_store(std::shared_ptr<jobs::runtime::JobsRuntime> runtime) {
    auto open = [runtime]() -> rt::Task<api::Result<StoreHandle>> {
        auto options = current_options();
        store::OpenOptions open_options;
        open_options.modes_dir = runtime->modes_dir;
        open_options.jobs = runtime->jobs;
        open_options.ledger = runtime->ledger;
        // The learned mishearings live beside the vocabulary document, under the lock the
        // learning routes take.
        open_options.learning.file = vocabulary::learning::shared();
        open_options.pipeline = options.pipeline ? std::move(options.pipeline) : store::RunPipeline(processing::run_pipeline());
        open_options.neighbours = std::move(options.neighbours);
        open_options.log = std::move(options.log);
        co_return co_await store::open(std::move(open_options));
    };
    co_return co_await runtime->mode_store.get_or_try_init(std::move(open));
}

rt::Task<api::Result<std::shared_ptr<void>>> history_delete_hold(std::shared_ptr<jobs::runtime::JobsRuntime> runtime) {
    auto store = co_await mode_store(std::move(runtime));
    if (!store)
        co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed,
                                                 std::string(jobs::runtime::mode_storage_unavailable_message), true));
    auto guard = co_await store::guard_history_delete(**store);
    if (!guard) co_return base::fail(std::move(guard.error()));
    // The store outlives the guard it lends.
    struct Held {
        StoreHandle store;
        store::ModeLock::Guard guard;
    };
    co_return std::shared_ptr<void>(std::make_shared<Held>(Held{std::move(*store), std::move(*guard)}));
}

rt::Task<void> start_live_processing(std::shared_ptr<jobs::runtime::JobsRuntime> runtime, base::Uuid job_id) {
    auto job = co_await runtime->jobs->load_job(job_id);
    if (!job || !std::holds_alternative<jobs::Succeeded>(job->status)) co_return;
    if (job->recovery && job->recovery->canceled) co_return;
    auto store = co_await mode_store(std::move(runtime));
    if (!store) co_return;
    auto snapshot = co_await captured::read_snapshot(**store, job->request.recording_id);
    // The job queue never waits for a context still being captured.
    if (snapshot && *snapshot && (*snapshot)->context_pending) {
        auto executor = co_await asio::this_coro::executor;
        rt::spawn(executor, captured::start_live_mode(std::move(*store), job_id), "live mode");
        co_return;
    }
    co_await captured::start_live_mode(std::move(*store), job_id);
}

rt::Task<api::Result<StoreHandle>> shared_state() {
    auto runtime = co_await jobs::runtime::shared();
    if (!runtime) co_return base::fail(std::move(runtime.error()));
    co_return co_await mode_store(std::move(*runtime));
}

}  // namespace cleanup::modes::routes
