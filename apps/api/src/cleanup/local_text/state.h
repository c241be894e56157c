#pragma once
// The process-wide local text runtime: where the worker builds are (runtime/text/cpu and
// runtime/text/vulkan), a model manager of the speech engine's kind over the text catalogue, the
// one lock that lets a single local request run at a time, and how the last run went. Also the
// local road of a text-model request and the three local-model routes.
#include "api_error.h"
#include "cleanup/local_text/runtime.h"
#include "desktop_settings/catalog.h"
#include "http/router.h"
#include "providers/records.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace local_stt::managed {
class Manager;
}

namespace cleanup::local_text {

struct LastExecution {
    std::string model;
    std::string backend;  // "cpu" or "vulkan"
    bool fallback = false;
};

struct LocalTextState {
    std::optional<std::filesystem::path> runtime_dir;  // holds cpu/ and vulkan/
    std::shared_ptr<local_stt::managed::Manager> manager;
    rt::AsyncMutex worker_lock;
    mutable std::mutex last_mutex;
    std::optional<LastExecution> last_execution;
    // How long a request tries the worker lock before it reports the device busy.
    std::chrono::milliseconds lock_patience{250};
    // The run itself; run_worker unless a test gives another.
    std::function<rt::Task<api::Result<std::string>>(runtime::WorkerRun)> run = runtime::run_worker;
};

using StateHandle = std::shared_ptr<LocalTextState>;

inline constexpr std::string_view busy_device_message = "Device processing is busy; retry from saved audio/text.";

// CATALOG as the model manager's entries, in catalogue order.
std::vector<desktop_settings::catalog::ManagedModelEntry> manager_catalogue();

// Blocking: the manager loaded over `models_dir` and `state_dir` (stale key files removed from
// the models folder first), with the bundled formatter installed from runtime_dir/models.
api::Result<StateHandle> open_state(std::optional<std::filesystem::path> runtime_dir, std::filesystem::path models_dir,
                                    std::filesystem::path state_dir, std::optional<rt::Executor> executor);

// The process-wide runtime from the resolved paths: models in Models/text, the manager's files in
// State/text-models, the builds in the `text` folder beside the speech runtime. A failed opening
// stays failed for the life of the process.
rt::Task<api::Result<StateHandle>> shared_runtime();

// The build folder when usable: it holds the worker, and the Vulkan library exactly for the GPU build.
std::optional<std::filesystem::path> backend_dir(const LocalTextState& state, bool gpu);
bool is_installed(const LocalTextState& state, std::string_view id);
nlohmann::json local_models_status(const LocalTextState& state);

// The local road of a text-model request, after the common checks.
rt::Task<api::Result<std::string>> local_request(StateHandle state, providers::ModelSelection selection,
                                                 std::string system, std::string user);

inline constexpr std::string_view finish_recording_message = "Finish recording before changing text model files.";

// Recordings in progress, as the speech engine of the process-wide settings state counts them;
// none when that state is unavailable.
rt::Task<std::uint64_t> active_recordings();

// GET /api/v1/modes/local-models, POST …/execution, POST …/{id}/{action}. A verify, a delete or
// an unknown action is refused while `recordings` counts one in progress (active_recordings
// unless a test gives another).
using RuntimeGetter = std::function<rt::Task<api::Result<StateHandle>>()>;
using RecordingCount = std::function<rt::Task<std::uint64_t>()>;
http::RouteTable router(RuntimeGetter runtime = {}, RecordingCount recordings = {});

}  // namespace cleanup::local_text
