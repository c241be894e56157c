#pragma once
// What the settings and setup API asks of the managed local speech engine (the model manager and
// worker supervisor): the selected model, the model-change lock, each model's install state and the
// worker's state, execution and runtime problem. The engine itself comes with its own module; until
// then `load_placeholder_engine` answers for a computer where no worker was ever started.
#include "api_error.h"
#include "desktop_settings/catalog.h"
#include "desktop_settings/paths.h"
#include "json_records/descriptor.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace desktop_settings {

// ---- the engine's state records, as the setup status writes them ----------------------------------

namespace worker {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct MissingRuntime {
    std::string detail;  // the runtime problem code
    bool operator==(const MissingRuntime&) const = default;
};
struct MissingWeights {
    std::string model;
    bool operator==(const MissingWeights&) const = default;
};
struct Starting {
    std::string model;
    std::uint64_t since_ms = 0;
    bool operator==(const Starting&) const = default;
};
struct Ready {
    std::string model;
    std::string device;
    std::string backend;
    std::uint64_t started_at_ms = 0;
    std::uint32_t restarts = 0;
    bool operator==(const Ready&) const = default;
};
struct Failed {
    std::string model;
    std::string error;  // a failure code
    std::uint32_t restarts = 0;
    bool operator==(const Failed&) const = default;
};
struct Stopping {
    std::string model;
    bool operator==(const Stopping&) const = default;
};
}  // namespace worker

using WorkerState = std::variant<worker::Idle, worker::MissingRuntime, worker::MissingWeights, worker::Starting,
                                 worker::Ready, worker::Failed, worker::Stopping>;

namespace weights {
struct NotInstalled {
    std::optional<std::uint64_t> resumable_bytes;  // of an interrupted download
    bool operator==(const NotInstalled&) const = default;
};
struct Downloading {
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const Downloading&) const = default;
};
struct Verifying {
    std::uint64_t bytes = 0;
    bool operator==(const Verifying&) const = default;
};
struct Installed {
    std::uint64_t bytes = 0;
    std::string sha256;
    std::uint64_t verified_at_ms = 0;
    std::string origin;  // "download" or "import"
    bool operator==(const Installed&) const = default;
};
struct Failed {
    std::string error;  // a failure code
    std::optional<std::uint64_t> resumable_bytes;
    bool operator==(const Failed&) const = default;
};
}  // namespace weights

using WeightsState =
    std::variant<weights::NotInstalled, weights::Downloading, weights::Verifying, weights::Installed, weights::Failed>;

enum class ExecutionPreference : std::uint8_t { automatic, cpu, gpu };

struct ExecutionStatus {
    ExecutionPreference requested = ExecutionPreference::automatic;
    bool cpu_available = false;
    bool gpu_available = false;
    std::optional<std::string> fallback_reason;

    bool operator==(const ExecutionStatus&) const = default;
};

// ---- the engine -------------------------------------------------------------------------------------

// The exclusive side of the engine's model-change lock; released when the last copy goes.
class ModelsGuard {
public:
    ModelsGuard() = default;
    explicit ModelsGuard(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
    explicit operator bool() const { return hold_ != nullptr; }
    void release() { hold_.reset(); }

private:
    std::shared_ptr<void> hold_;
};

inline constexpr std::string_view finish_recording_message = "Finish recording before changing, importing or deleting models.";
inline constexpr std::string_view models_busy_message =
    "Wait for active inference, downloads or verification to finish before changing models. Cancel a download "
    "first if you want to delete it.";
inline constexpr std::string_view unknown_model_message = "Unknown local model.";

// Shared by every request; each operation guards itself and never blocks its thread.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // Whether the engine's catalogue holds `id` (compared byte for byte).
    virtual bool has_model(std::string_view id) const = 0;
    virtual std::optional<std::string> selected_model() const = 0;
    // Recordings in progress; model changes wait until there are none.
    virtual std::uint64_t active_recordings() const = 0;
    // A live recording's hold: counted in active_recordings() until its last copy goes, and
    // keeping what counts it (the model manager) alive as long. An engine that counts no
    // recordings gives none.
    virtual std::shared_ptr<void> hold_recording() = 0;
    // finish_recording_message (invalid_request) while recording, models_busy_message
    // (idempotency_conflict, retryable) while anything holds the lock. Refused at once, except
    // that the engine's own short supervision pass is waited out, by the task and never its thread.
    virtual rt::Task<api::Result<ModelsGuard>> try_lock_models() = 0;
    // unknown_model_message (invalid_request) for an id outside the catalogue; none clears.
    virtual api::Result<void> select_model(const ModelsGuard& guard, std::optional<std::string> id) = 0;

    virtual WeightsState install_state(std::string_view id) const = 0;
    // The model of the worker when it is ready for the selected model.
    virtual std::optional<std::string> ready_model() const = 0;
    virtual WorkerState worker_state() const = 0;
    virtual ExecutionStatus execution() const = 0;
    // "runtime_not_packaged", "compatible_runtime_missing", "cpu_runtime_missing",
    // "vulkan_backend_missing", "ffmpeg_missing", or none when the engine can run.
    virtual std::optional<std::string> problem() const = 0;
};

struct EngineConfig {
    std::filesystem::path models_dir;
    std::filesystem::path state_dir;
    std::optional<std::filesystem::path> runtime_dir;
    std::optional<std::filesystem::path> ffmpeg;
    std::uint64_t startup_timeout_seconds = default_startup_timeout_seconds;
};

EngineConfig engine_config(const ResolvedPaths& paths);

// local_stt::managed::Manager::load: the engine over these folders and this catalogue, or its error.
using EngineLoader = std::function<api::Result<std::shared_ptr<SpeechEngine>>(
    const EngineConfig& config, const std::vector<catalog::ManagedModelEntry>& models)>;

// Stands in until the managed engine exists: no worker is ever started (the worker stays idle, no
// execution is available and the problem says why), the selection lives in memory, and the install
// states are read from the registry models.json of the state folder as the engine keeps it.
// Reads files only; never fails.
api::Result<std::shared_ptr<SpeechEngine>> load_placeholder_engine(const EngineConfig& config,
                                                                   const std::vector<catalog::ManagedModelEntry>& models);

}  // namespace desktop_settings

namespace json_records {

template <>
inline constexpr auto record_fields<desktop_settings::worker::Idle> =
    record<desktop_settings::worker::Idle>("variant WorkerState::Idle");
template <>
inline constexpr auto record_fields<desktop_settings::worker::MissingRuntime> =
    record<desktop_settings::worker::MissingRuntime>("variant WorkerState::MissingRuntime",
                                                     field("detail", &desktop_settings::worker::MissingRuntime::detail));
template <>
inline constexpr auto record_fields<desktop_settings::worker::MissingWeights> =
    record<desktop_settings::worker::MissingWeights>("variant WorkerState::MissingWeights",
                                                     field("model", &desktop_settings::worker::MissingWeights::model));
template <>
inline constexpr auto record_fields<desktop_settings::worker::Starting> = record<desktop_settings::worker::Starting>(
    "variant WorkerState::Starting", field("model", &desktop_settings::worker::Starting::model),
    field("since_ms", &desktop_settings::worker::Starting::since_ms));
template <>
inline constexpr auto record_fields<desktop_settings::worker::Ready> = record<desktop_settings::worker::Ready>(
    "variant WorkerState::Ready", field("model", &desktop_settings::worker::Ready::model),
    field("device", &desktop_settings::worker::Ready::device), field("backend", &desktop_settings::worker::Ready::backend),
    field("started_at_ms", &desktop_settings::worker::Ready::started_at_ms),
    field("restarts", &desktop_settings::worker::Ready::restarts));
template <>
inline constexpr auto record_fields<desktop_settings::worker::Failed> = record<desktop_settings::worker::Failed>(
    "variant WorkerState::Failed", field("model", &desktop_settings::worker::Failed::model),
    field("error", &desktop_settings::worker::Failed::error),
    field("restarts", &desktop_settings::worker::Failed::restarts));
template <>
inline constexpr auto record_fields<desktop_settings::worker::Stopping> = record<desktop_settings::worker::Stopping>(
    "variant WorkerState::Stopping", field("model", &desktop_settings::worker::Stopping::model));
template <>
inline constexpr auto tagged_enum<desktop_settings::WorkerState> = tagged<desktop_settings::WorkerState>(
    "state", "WorkerState", alternative<desktop_settings::worker::Idle>("idle"),
    alternative<desktop_settings::worker::MissingRuntime>("missing_runtime"),
    alternative<desktop_settings::worker::MissingWeights>("missing_weights"),
    alternative<desktop_settings::worker::Starting>("starting"), alternative<desktop_settings::worker::Ready>("ready"),
    alternative<desktop_settings::worker::Failed>("failed"), alternative<desktop_settings::worker::Stopping>("stopping"));

template <>
inline constexpr auto record_fields<desktop_settings::weights::NotInstalled> =
    record<desktop_settings::weights::NotInstalled>(
        "variant WeightsState::NotInstalled",
        field("resumable_bytes", &desktop_settings::weights::NotInstalled::resumable_bytes));
template <>
inline constexpr auto record_fields<desktop_settings::weights::Downloading> =
    record<desktop_settings::weights::Downloading>(
        "variant WeightsState::Downloading",
        field("downloaded_bytes", &desktop_settings::weights::Downloading::downloaded_bytes),
        field("total_bytes", &desktop_settings::weights::Downloading::total_bytes));
template <>
inline constexpr auto record_fields<desktop_settings::weights::Verifying> = record<desktop_settings::weights::Verifying>(
    "variant WeightsState::Verifying", field("bytes", &desktop_settings::weights::Verifying::bytes));
template <>
inline constexpr auto record_fields<desktop_settings::weights::Installed> = record<desktop_settings::weights::Installed>(
    "variant WeightsState::Installed", field("bytes", &desktop_settings::weights::Installed::bytes),
    field("sha256", &desktop_settings::weights::Installed::sha256),
    field("verified_at_ms", &desktop_settings::weights::Installed::verified_at_ms),
    field("origin", &desktop_settings::weights::Installed::origin));
template <>
inline constexpr auto record_fields<desktop_settings::weights::Failed> = record<desktop_settings::weights::Failed>(
    "variant WeightsState::Failed", field("error", &desktop_settings::weights::Failed::error),
    field("resumable_bytes", &desktop_settings::weights::Failed::resumable_bytes));
template <>
inline constexpr auto tagged_enum<desktop_settings::WeightsState> = tagged<desktop_settings::WeightsState>(
    "state", "WeightsState", alternative<desktop_settings::weights::NotInstalled>("not_installed"),
    alternative<desktop_settings::weights::Downloading>("downloading"),
    alternative<desktop_settings::weights::Verifying>("verifying"),
    alternative<desktop_settings::weights::Installed>("installed"), alternative<desktop_settings::weights::Failed>("failed"));

template <>
inline constexpr auto enum_words<desktop_settings::ExecutionPreference> =
    words("ExecutionPreference", {"automatic", "cpu", "gpu"});

template <>
inline constexpr auto record_fields<desktop_settings::ExecutionStatus> = record<desktop_settings::ExecutionStatus>(
    "ExecutionStatus", field("requested", &desktop_settings::ExecutionStatus::requested),
    field("cpu_available", &desktop_settings::ExecutionStatus::cpu_available),
    field("gpu_available", &desktop_settings::ExecutionStatus::gpu_available),
    field("fallback_reason", &desktop_settings::ExecutionStatus::fallback_reason));

}  // namespace json_records
