#pragma once
// How the routes and the desktop reach the mode store: the job runtime's once-opened store.
#include "api_error.h"
#include "cleanup/modes/store.h"
#include "http/router.h"
#include "runtime/task.h"

#include <memory>

namespace jobs::runtime {
struct JobsRuntime;
}

namespace cleanup::modes::routes {

using StoreHandle = std::shared_ptr<store::ModeStore>;

// What every opening of a runtime's mode store uses besides the runtime's own folder, job store
// and ledger: the pipeline of runs (the processing pipeline when empty) and the neighbours (the
// store's own defaults where empty). Process-wide; set before the first opening (false afterwards).
struct OpeningOptions {
    store::RunPipeline pipeline;
    store::Neighbours neighbours;
    jobs::Diagnostics log = jobs::log_to_stderr;
};
bool configure(OpeningOptions options);

// The runtime's mode store: opened by the first caller (modes folder, sweep, ledger), the same
// store for every later one; a failed opening leaves the cell empty for the next caller.
rt::Task<api::Result<StoreHandle>> mode_store(std::shared_ptr<jobs::runtime::JobsRuntime> runtime);

// History deletion's hold on the runtime's mode store (15.106): taken once no run is in flight,
// the mode lock held until the pointer goes. A store that cannot open refuses with the clearing's
// "Mode storage is unavailable" message; runs in flight with the guard's own refusal.
rt::Task<api::Result<std::shared_ptr<void>>> history_delete_hold(std::shared_ptr<jobs::runtime::JobsRuntime> runtime);

// Live mode for one saved job (the job runtime's continue_live_mode): a succeeded job whose
// retries were not canceled is processed with its recording's snapshot, in the background while
// the snapshot's context is still pending, in place otherwise. Never fails; a mode store that
// cannot open is tried again by the next job.
rt::Task<void> start_live_processing(std::shared_ptr<jobs::runtime::JobsRuntime> runtime, base::Uuid job_id);

// The process-wide runtime's mode store.
rt::Task<api::Result<StoreHandle>> shared_state();
inline rt::Task<api::Result<StoreHandle>> state() { return shared_state(); }

// ---- the mode and processing routes ----------------------------------------------------------

inline constexpr std::uint64_t body_limit = 262'144;
inline constexpr std::string_view bad_settings_message = "Expected version-one mode settings.";
inline constexpr std::string_view bad_request_message = "Expected a version-one mode processing request.";
inline constexpr std::string_view bad_capture_message = "Expected a version-one recording mode snapshot.";
inline constexpr std::string_view bad_preview_message = "Expected a version-one mode preview.";

// GET/PUT /api/v1/modes, GET /api/v1/modes/export, /providers and /defaults; POST
// /api/v1/modes/preview; GET and POST /api/v1/jobs/{id}/processing, GET
// /api/v1/jobs/{id}/live-processing and POST /api/v1/recordings/{id}/mode. Every route reads its
// body within 256 KiB.
http::RouteTable router(std::function<rt::Task<api::Result<StoreHandle>>()> state = shared_state);

}  // namespace cleanup::modes::routes
