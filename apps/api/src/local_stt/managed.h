#pragma once
// The local model manager: one family of locally installed models with its registry of verified
// weights (models.json), transient install states, the execution preference (execution.json), the
// managed speech worker it starts, checks, supervises and stops, and the locks that keep inference,
// downloads and model changes apart. Model changes and inference never wait for each other: the
// model lock is only ever tried.
//
// Lock order: model lock, then registry write lock, then the state mutex; the worker slot is held
// by the running start task only. The state mutex is held for copies and small updates, never
// across a wait or a file operation, and `changed` is signalled after it is released.
#include "api_error.h"
#include "desktop_settings/catalog.h"
#include "desktop_settings/engine.h"
#include "json_records/descriptor.h"
#include "local_stt/auth.h"
#include "local_stt/records.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_stt::managed {

using WorkerState = desktop_settings::WorkerState;
namespace worker = desktop_settings::worker;
using InstallState = desktop_settings::WeightsState;
namespace install = desktop_settings::weights;
using ExecutionPreference = desktop_settings::ExecutionPreference;
using ExecutionSnapshot = desktop_settings::ExecutionStatus;
using ModelArtifact = desktop_settings::catalog::ManagedModelEntry;
// The exclusive or shared side of the model lock; released when the last copy goes.
using ModelGuard = desktop_settings::ModelsGuard;

inline constexpr std::string_view unknown_model_message = desktop_settings::unknown_model_message;
inline constexpr std::string_view finish_recording_message = desktop_settings::finish_recording_message;
inline constexpr std::string_view busy_message = desktop_settings::models_busy_message;
inline constexpr std::string_view model_storage_message = "Model storage is unavailable; check free space and directory permissions.";

// The model manager's two refusals: another model change holds the models, or their folder failed.
inline api::ApiError busy() {
    return api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(busy_message), true);
}
inline api::ApiError model_storage_failure() {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(model_storage_message), true);
}

// The packaged runtime on Linux: the root serves the Vulkan build, `cpu` inside it the CPU build.
// The backend libraries are what tells the two builds apart.
inline constexpr std::string_view worker_executable = "sorvane-speech-worker";
inline constexpr std::string_view cpu_backend_library = "libggml-cpu-x64.so";
inline constexpr std::string_view vulkan_backend_library = "libggml-vulkan.so";
// The one catalogue model that never gets a runtime.
inline constexpr std::string_view runtime_less_model = "parakeet-tdt-0-6b-v3";

struct ManagerConfig {
    std::filesystem::path models_dir;
    std::filesystem::path state_dir;
    std::optional<std::filesystem::path> runtime_dir;
    std::optional<std::filesystem::path> ffmpeg;
    std::chrono::seconds startup_timeout{180};
};

// Timings the tests shorten; the defaults are the engine's.
struct Timings {
    std::chrono::milliseconds release_wait{10'000};  // wait_worker_released
    std::chrono::milliseconds supervisor_period{2'000};
    std::chrono::milliseconds download_stall{60'000};
    std::chrono::milliseconds download_connect{20'000};
};

using local_stt::InstalledWeights;
using local_stt::Registry;

// What the inference client receives of a ready worker.
struct ReadyWorker {
    std::string model;
    std::filesystem::path model_path;
    std::uint16_t port = 0;
    std::string capability;
    std::string instance_id;
};

enum class Backend { cpu, gpu };

struct LaunchChoice {
    std::filesystem::path runtime_dir;
    Backend backend = Backend::cpu;
};

// The model lock: shared holders (inference, downloads) and exclusive holders (model changes),
// only ever tried.
class ModelLock {
public:
    ModelLock();
    // Both wait only for the supervisor's own short pass (at most `supervisor_grace`), which would
    // otherwise refuse a change or an inference that merely met it. The task waits for the pass's
    // end, never its thread, so the pass (on the same executor, perhaps) goes on meanwhile.
    rt::Task<std::optional<ModelGuard>> try_shared();
    rt::Task<std::optional<ModelGuard>> try_exclusive();
    // The supervisor's hold: tried once, never waits.
    std::optional<ModelGuard> try_supervise();
    static constexpr std::chrono::milliseconds supervisor_grace{250};
    struct State;

private:
    std::shared_ptr<State> state_;
};

// The signal that asks a ready worker's task to end its process.
struct StopSignal {
    std::atomic<bool> raised{false};
    rt::Notify notify;
    void raise() {
        raised = true;
        notify.notify_one();
    }
};

struct DownloadHandle {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
};

struct WorkerTasks;
struct WeightTasks;
class Manager;
namespace detail {
// Starts the manager's supervisor on its executor.
void start_supervisor(const std::shared_ptr<Manager>& manager);
}  // namespace detail

class Manager : public std::enable_shared_from_this<Manager> {
public:
    // Makes the folders private, drops a stale startup.log, reads models.json (unreadable or
    // invalid: empty) and prunes it in memory, reads execution.json (one that does not read is
    // set aside, see load_preference). With an executor the
    // supervisor runs on it for as long as the manager lives.
    static api::Result<std::shared_ptr<Manager>> load(ManagerConfig config, std::vector<ModelArtifact> catalogue,
                                                      std::optional<rt::Executor> executor = std::nullopt,
                                                      Timings timings = {});
    ~Manager();

    const ManagerConfig& config() const { return config_; }
    const std::vector<ModelArtifact>& catalogue() const { return catalogue_; }
    const Timings& timings() const { return timings_; }
    std::optional<rt::Executor> executor() const { return executor_; }
    const ModelArtifact* catalogue_entry(std::string_view id) const;
    std::filesystem::path weights_path(const ModelArtifact& entry) const;
    std::optional<std::uint64_t> partial_bytes(const ModelArtifact& entry) const;

    // ---- selection and locks -------------------------------------------------------------------
    api::Result<void> select_model(std::optional<std::string> id);
    rt::Task<api::Result<void>> try_select_model(std::optional<std::string> id);
    rt::Task<api::Result<void>> retry(std::optional<std::string> id);
    // Both refuse at once while anything but a supervisor pass holds the lock; a pass is waited
    // out asynchronously for at most ModelLock::supervisor_grace.
    rt::Task<api::Result<ModelGuard>> try_lock_models();
    api::Result<void> ensure_not_recording() const;
    rt::Task<api::Result<ModelGuard>> try_read_models();
    std::atomic<std::uint64_t>& active_recordings() { return active_recordings_; }
    // One more recording in progress until the last copy of the hold goes; the hold keeps the
    // manager alive.
    std::shared_ptr<void> hold_recording();
    // Up to the release wait for the worker slot to come free; the busy refusal otherwise.
    rt::Task<api::Result<void>> wait_worker_released();

    // ---- reads ---------------------------------------------------------------------------------
    WorkerState worker_state() const;
    std::optional<std::string> selected_model() const;
    std::optional<ReadyWorker> ready_worker() const;
    std::optional<InstalledWeights> installed_weights(std::string_view id) const;
    InstallState install_state(std::string_view id) const;
    Registry registry() const;
    std::vector<std::string> observed_markers() const;
    std::uint64_t generation() const;
    bool is_current(std::uint64_t generation) const;
    std::optional<std::string> fallback_reason() const;
    // The process id of a ready worker.
    std::optional<std::uint32_t> ready_pid() const;

    // ---- state changes -------------------------------------------------------------------------
    void set_worker_state(WorkerState state);
    void set_install_state(const std::string& id, std::optional<InstallState> state);
    void push_observation(std::string_view name);
    void record_failure(const std::string& model, std::string_view code, std::uint64_t generation);
    rt::Notify& changed() { return changed_; }

    // ---- execution preference ------------------------------------------------------------------
    ExecutionPreference preference() const;
    rt::Task<api::Result<void>> save_preference(ExecutionPreference preference);
    ExecutionSnapshot snapshot() const;
    std::optional<std::filesystem::path> cpu_runtime() const;
    std::optional<std::filesystem::path> gpu_runtime() const;
    std::optional<LaunchChoice> launch_choice() const;
    std::optional<std::string> runtime_problem() const;
    void note_gpu_inference_failure();

    // ---- the worker ----------------------------------------------------------------------------
    // Stops a ready or starting worker and waits for its slot; the state becomes idle when it frees.
    rt::Task<void> stop_worker();

    // ---- weights -------------------------------------------------------------------------------
    // Saves the registry with `change` applied to a copy; holds the registry write lock for the
    // save only. The in-memory registry changes only when the file was written.
    rt::Task<api::Result<void>> save_registry(std::string id, std::optional<InstalledWeights> entry);
    rt::Task<api::Result<void>> delete_model(std::string id);
    // The verify action: answers once the lock is taken, the check runs as a task.
    rt::Task<api::Result<void>> start_verification(std::string id);
    // The check and commit of the final file; the caller holds the model lock.
    rt::Task<void> verify_weights(const ModelArtifact& entry, std::string origin);
    rt::Task<api::Result<void>> import_weights(std::filesystem::path source, std::string id);
    rt::Task<api::Result<void>> start_download(std::string id);
    api::Result<void> cancel_download(const std::string& id);

    // The supervisor's pass, for tests that drive the manager without an executor.
    rt::Task<void> supervise_once();

    struct Internal;

private:
    Manager() = default;
    friend struct Internal;
    friend struct WorkerTasks;
    friend struct WeightTasks;
    friend struct DownloadTask;
    void forget_download(const std::string& id, const DownloadHandle& handle);

    ManagerConfig config_;
    std::vector<ModelArtifact> catalogue_;
    Timings timings_;
    std::optional<rt::Executor> executor_;

    rt::Notify changed_;
    ModelLock model_lock_;
    rt::Semaphore worker_slot_{1};
    rt::AsyncMutex registry_lock_;
    std::atomic<std::uint64_t> active_recordings_{0};

    mutable std::mutex state_mutex_;
    std::deque<std::string> markers_;
    std::optional<std::string> selected_;
    std::optional<WorkerIdentity> ready_identity_;
    std::uint32_t ready_pid_ = 0;
    std::uint16_t ready_port_ = 0;
    std::optional<std::string> fallback_reason_;
    WorkerState worker_ = worker::Idle{};
    Registry registry_;
    std::map<std::string, InstallState> install_states_;
    std::map<std::string, DownloadHandle> downloads_;
    std::uint64_t generation_ = 0;
    std::uint64_t requested_generation_ = 0;
    std::shared_ptr<StopSignal> stop_handle_;
    std::uint32_t restarts_ = 0;
    ExecutionPreference preference_ = ExecutionPreference::automatic;
};

// Byte count and lowercase hexadecimal SHA-256 of a file, read in 1 MiB blocks. Blocking.
base::IoResult<std::pair<std::uint64_t, std::string>> sha256_file(const std::filesystem::path& path);

// execution.json of a state folder: missing is automatic, and so is a content that is not one of
// the three JSON strings (white space around it aside), after the file was moved aside as
// execution.json.corrupt and logged. A file that cannot be read or moved is the storage refusal.
api::Result<ExecutionPreference> load_preference(const std::filesystem::path& state_dir);

// The candidates for a backend below the runtime root and the first usable one.
std::vector<std::filesystem::path> runtime_dir_candidates(const std::filesystem::path& root, Backend backend);
std::optional<std::filesystem::path> cpu_runtime_dir(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> gpu_runtime_dir(const std::vector<std::filesystem::path>& candidates);

// What the stderr reader makes of one worker line; exposed for the line-rule tests.
struct StartupFlags {
    bool listener_seen = false;
    std::uint16_t port = 0;
    bool gpu_backend = false;
    bool cpu_backend = false;
    bool gpu_unavailable = false;
    bool expected_model = false;
};
// Cuts to 4096 bytes, decodes (invalid sequences replaced), trims trailing white space and redacts.
std::string clean_line(std::string_view raw, const WorkerIdentity& identity);
// The listener line's port, or nothing.
std::optional<std::uint16_t> listener_port(std::string_view line);
void parse_whisper_line(std::string_view line, std::string_view expected_file, StartupFlags& flags);

}  // namespace local_stt::managed
