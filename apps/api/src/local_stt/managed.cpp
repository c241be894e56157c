#include "local_stt/managed.h"

#include "base/time.h"
#include "jobs/neighbours.h"
#include "json_records/records.h"
#include "lib/private_storage.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <sys/stat.h>

#include <algorithm>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_stt::managed {

using api::ApiError;
using api::ErrorCode;

// ---- the model lock ---------------------------------------------------------------------------

struct ModelLock::State {
    std::mutex mutex;
    std::uint32_t shared = 0;
    bool exclusive = false;
    bool supervisor = false;  // the exclusive holder is the supervisor's pass
    rt::Notify pass_ended;    // woken when the supervisor's pass lets the lock go
};

namespace {

ModelGuard hold(const std::shared_ptr<ModelLock::State>& state, bool exclusive) {
    auto release = [state, exclusive](void*) {
        bool pass_ended = false;
        {
            std::lock_guard inner(state->mutex);
            if (exclusive) {
                pass_ended = state->supervisor;
                state->exclusive = false;
                state->supervisor = false;
            } else {
                --state->shared;
            }
        }
        if (pass_ended) state->pass_ended.notify_waiters();
    };
    return ModelGuard(std::shared_ptr<void>(static_cast<void*>(state.get()), release));
}

// Takes the lock when it is free now; called with the state's mutex held.
bool take_now(ModelLock::State& s, bool exclusive) {
    if (s.exclusive || (exclusive && s.shared > 0)) return false;
    if (exclusive)
        s.exclusive = true;
    else
        ++s.shared;
    return true;
}

// One try, repeated only while the supervisor's pass is what stands in the way: the task waits for
// the pass to end (at most the grace), never the thread, so the pass itself can go on meanwhile.
rt::Task<std::optional<ModelGuard>> take(std::shared_ptr<ModelLock::State> state, bool exclusive) {
    const auto until = std::chrono::steady_clock::now() + ModelLock::supervisor_grace;
    for (;;) {
        // Made before the try, so that a pass ending in between still wakes the wait.
        auto ended = state->pass_ended.notified();
        {
            std::lock_guard lock(state->mutex);
            if (take_now(*state, exclusive)) co_return hold(state, exclusive);
            if (!state->supervisor) co_return std::nullopt;
        }
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
        (void)co_await rt::with_timeout(left, std::move(ended));
    }
}

}  // namespace

ModelLock::ModelLock() : state_(std::make_shared<State>()) {}

rt::Task<std::optional<ModelGuard>> ModelLock::try_shared() { return take(state_, false); }

rt::Task<std::optional<ModelGuard>> ModelLock::try_exclusive() { return take(state_, true); }

std::optional<ModelGuard> ModelLock::try_supervise() {
    std::lock_guard lock(state_->mutex);
    if (!take_now(*state_, true)) return std::nullopt;
    state_->supervisor = true;
    return hold(state_, true);
}

// ---- helpers ------------------------------------------------------------------------------------

namespace {

// A regular file reached by following links, with its size.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

struct Manager::Internal {
    // Runtime lookups for the selected model; called with the state mutex held.
    static std::optional<std::filesystem::path> runtime_for(const Manager& m, Backend backend) {
        const std::string id = m.selected_.value_or("");
        if (id == runtime_less_model || !m.config_.runtime_dir) return std::nullopt;
        const auto candidates = runtime_dir_candidates(*m.config_.runtime_dir, backend);
        return backend == Backend::cpu ? cpu_runtime_dir(candidates) : gpu_runtime_dir(candidates);
    }

    static std::optional<LaunchChoice> launch_locked(const Manager& m) {
        switch (m.preference_) {
            case ExecutionPreference::gpu:
                if (auto dir = runtime_for(m, Backend::gpu)) return LaunchChoice{*dir, Backend::gpu};
                return std::nullopt;
            case ExecutionPreference::cpu:
                if (auto dir = runtime_for(m, Backend::cpu)) return LaunchChoice{*dir, Backend::cpu};
                return std::nullopt;
            case ExecutionPreference::automatic:
                if (!m.fallback_reason_)
                    if (auto dir = runtime_for(m, Backend::gpu)) return LaunchChoice{*dir, Backend::gpu};
                if (auto dir = runtime_for(m, Backend::cpu)) return LaunchChoice{*dir, Backend::cpu};
                return std::nullopt;
        }
        return std::nullopt;
    }
};

// ---- load ---------------------------------------------------------------------------------------

Manager::~Manager() = default;

api::Result<std::shared_ptr<Manager>> Manager::load(ManagerConfig config, std::vector<ModelArtifact> catalogue,
                                                    std::optional<rt::Executor> executor, Timings timings) {
    // Worker processes never raise error dialogs here; the Linux process layer has no such mode.
    for (const auto& dir : {config.models_dir, config.state_dir, config.state_dir / "worker"})
        if (!lib::ensure_private_directory(dir)) return base::fail(model_storage_failure());
    if (auto removed = platform::files::remove_tree(config.state_dir / "worker" / "startup.log"); !removed)
        return base::fail(model_storage_failure());
    // Temporary files of models.json and execution.json writes a previous process left unfinished.
    (void)recordings::disk::sweep_temporaries(config.state_dir, std::chrono::system_clock::now());

    // Kept only while the catalogue, the file and the recorded facts still agree.
    Registry registry = load_registry(config.state_dir, config.models_dir, catalogue);

    // An unreadable execution.json is set aside rather than stopping the engine (and with it every
    // settings route) until someone deletes it by hand.
    auto preference = load_preference(config.state_dir);
    if (!preference) return base::fail(std::move(preference.error()));

    std::shared_ptr<Manager> manager(new Manager());
    manager->config_ = std::move(config);
    manager->catalogue_ = std::move(catalogue);
    manager->timings_ = timings;
    manager->executor_ = executor;
    manager->registry_ = std::move(registry);
    manager->preference_ = *preference;
    if (executor) detail::start_supervisor(manager);
    return manager;
}

const ModelArtifact* Manager::catalogue_entry(std::string_view id) const {
    for (const auto& entry : catalogue_)
        if (entry.id == id) return &entry;
    return nullptr;
}

std::filesystem::path Manager::weights_path(const ModelArtifact& entry) const { return config_.models_dir / entry.file_name; }

std::optional<std::uint64_t> Manager::partial_bytes(const ModelArtifact& entry) const {
    auto size = regular_file_size(config_.models_dir / (entry.file_name + ".part"));
    if (!size || *size == 0) return std::nullopt;
    return size;
}

// ---- selection and locks ------------------------------------------------------------------------

api::Result<void> Manager::select_model(std::optional<std::string> id) {
    if (id && !catalogue_entry(*id)) return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(unknown_model_message), false));
    {
        std::lock_guard lock(state_mutex_);
        if (selected_ != id) {
            selected_ = std::move(id);
            fallback_reason_.reset();
            restarts_ = 0;
            ++generation_;
        }
    }
    changed_.notify_one();
    return {};
}

rt::Task<api::Result<void>> Manager::try_select_model(std::optional<std::string> id) {
    auto guard = co_await try_lock_models();
    if (!guard) co_return base::fail(std::move(guard.error()));
    co_return select_model(std::move(id));
}

rt::Task<api::Result<void>> Manager::retry(std::optional<std::string> id) {
    auto guard = co_await try_lock_models();
    if (!guard) co_return base::fail(std::move(guard.error()));
    if (auto selected = select_model(std::move(id)); !selected) co_return selected;
    {
        std::lock_guard lock(state_mutex_);
        restarts_ = 0;
        fallback_reason_.reset();
        ++generation_;
        if (std::holds_alternative<worker::Failed>(worker_)) worker_ = worker::Idle{};
    }
    changed_.notify_one();
    co_return api::Result<void>{};
}

std::shared_ptr<void> Manager::hold_recording() {
    auto self = shared_from_this();
    ++active_recordings_;
    // Should the hold's own allocation fail, the deleter runs at once and the count is even again.
    return std::shared_ptr<void>(this, [self = std::move(self)](void*) { --self->active_recordings_; });
}

api::Result<void> Manager::ensure_not_recording() const {
    if (active_recordings_.load() != 0)
        return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(finish_recording_message), false));
    return {};
}

rt::Task<api::Result<ModelGuard>> Manager::try_lock_models() {
    if (auto recording = ensure_not_recording(); !recording) co_return base::fail(std::move(recording.error()));
    auto guard = co_await model_lock_.try_exclusive();
    if (!guard) co_return base::fail(busy());
    co_return std::move(*guard);
}

rt::Task<api::Result<ModelGuard>> Manager::try_read_models() {
    auto guard = co_await model_lock_.try_shared();
    if (!guard) co_return base::fail(busy());
    co_return std::move(*guard);
}

rt::Task<api::Result<void>> Manager::wait_worker_released() {
    auto acquire = worker_slot_.acquire();
    auto waited = co_await rt::with_timeout(timings_.release_wait, std::move(acquire));
    if (!waited || !*waited) co_return base::fail(busy());
    co_return api::Result<void>{};
}

// ---- reads --------------------------------------------------------------------------------------

WorkerState Manager::worker_state() const {
    std::lock_guard lock(state_mutex_);
    return worker_;
}

std::optional<std::string> Manager::selected_model() const {
    std::lock_guard lock(state_mutex_);
    return selected_;
}

std::optional<ReadyWorker> Manager::ready_worker() const {
    std::lock_guard lock(state_mutex_);
    const auto* ready = std::get_if<worker::Ready>(&worker_);
    if (!ready || requested_generation_ != generation_ || !selected_ || *selected_ != ready->model || !ready_identity_)
        return std::nullopt;
    const ModelArtifact* entry = catalogue_entry(ready->model);
    if (!entry) return std::nullopt;
    return ReadyWorker{ready->model, weights_path(*entry), ready_port_, ready_identity_->capability,
                       ready_identity_->instance_id};
}

std::optional<InstalledWeights> Manager::installed_weights(std::string_view id) const {
    std::lock_guard lock(state_mutex_);
    if (install_states_.count(std::string(id))) return std::nullopt;
    auto found = registry_.models.find(std::string(id));
    if (found == registry_.models.end()) return std::nullopt;
    return found->second;
}

InstallState Manager::install_state(std::string_view id) const {
    const ModelArtifact* entry = catalogue_entry(id);
    if (!entry) return install::Failed{"unknown_model", std::nullopt};
    std::lock_guard lock(state_mutex_);
    if (auto state = install_states_.find(entry->id); state != install_states_.end()) {
        InstallState copy = state->second;
        if (auto* downloading = std::get_if<install::Downloading>(&copy)) {
            if (auto live = downloads_.find(entry->id); live != downloads_.end())
                downloading->downloaded_bytes = live->second.progress->load();
        }
        return copy;
    }
    if (auto found = registry_.models.find(entry->id); found != registry_.models.end())
        return install::Installed{found->second.bytes, found->second.sha256, found->second.verified_at_ms, found->second.origin};
    return install::NotInstalled{partial_bytes(*entry)};
}

Registry Manager::registry() const {
    std::lock_guard lock(state_mutex_);
    return registry_;
}

std::vector<std::string> Manager::observed_markers() const {
    std::lock_guard lock(state_mutex_);
    return {markers_.begin(), markers_.end()};
}

std::uint64_t Manager::generation() const {
    std::lock_guard lock(state_mutex_);
    return generation_;
}

bool Manager::is_current(std::uint64_t generation) const {
    std::lock_guard lock(state_mutex_);
    return generation == generation_;
}

std::optional<std::uint32_t> Manager::ready_pid() const {
    std::lock_guard lock(state_mutex_);
    if (!std::holds_alternative<worker::Ready>(worker_)) return std::nullopt;
    return ready_pid_;
}

std::optional<std::string> Manager::fallback_reason() const {
    std::lock_guard lock(state_mutex_);
    return fallback_reason_;
}

// ---- state changes ------------------------------------------------------------------------------

void Manager::set_worker_state(WorkerState state) {
    {
        std::lock_guard lock(state_mutex_);
        worker_ = std::move(state);
    }
    changed_.notify_one();
}

void Manager::set_install_state(const std::string& id, std::optional<InstallState> state) {
    {
        std::lock_guard lock(state_mutex_);
        if (state)
            install_states_[id] = std::move(*state);
        else
            install_states_.erase(id);
    }
    changed_.notify_one();
}

void Manager::push_observation(std::string_view name) {
    std::lock_guard lock(state_mutex_);
    if (std::find(markers_.begin(), markers_.end(), name) != markers_.end()) return;
    if (markers_.size() >= 64) markers_.pop_front();
    markers_.emplace_back(name);
}

// ---- the registry -------------------------------------------------------------------------------

rt::Task<api::Result<void>> Manager::save_registry(std::string id, std::optional<InstalledWeights> entry) {
    auto held = co_await registry_lock_.lock();
    Registry copy;
    {
        std::lock_guard lock(state_mutex_);
        copy = registry_;
    }
    if (entry)
        copy.models[id] = std::move(*entry);
    else
        copy.models.erase(id);
    copy.version = 1;
    auto written = co_await recordings::disk::write_bytes_atomic(config_.state_dir / "models.json", json_records::to_compact(copy));
    if (!written) co_return base::fail(std::move(written.error()));
    {
        std::lock_guard lock(state_mutex_);
        registry_ = std::move(copy);
    }
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> Manager::delete_model(std::string id) {
    const ModelArtifact* entry = catalogue_entry(id);
    if (!entry) co_return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(unknown_model_message), false));
    auto guard = co_await try_lock_models();
    if (!guard) co_return base::fail(std::move(guard.error()));
    co_await stop_worker();
    auto released = co_await wait_worker_released();
    if (!released) co_return base::fail(std::move(released.error()));

    auto held = co_await registry_lock_.lock();
    Registry copy;
    {
        std::lock_guard lock(state_mutex_);
        copy = registry_;
    }
    copy.models.erase(id);
    copy.version = 1;
    auto written = co_await recordings::disk::write_bytes_atomic(config_.state_dir / "models.json", json_records::to_compact(copy));
    if (!written) co_return base::fail(std::move(written.error()));
    {
        std::lock_guard lock(state_mutex_);
        registry_ = std::move(copy);
    }
    const auto final_path = weights_path(*entry);
    auto remove = [final_path]() -> bool {
        std::filesystem::path partial = final_path;
        partial += ".part";
        for (const auto& path : {final_path, partial}) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
        }
        return true;
    };
    bool removed = false;
    try {
        removed = co_await rt::blocking(std::move(remove));
    } catch (...) {
    }
    if (!removed) co_return base::fail(model_storage_failure());
    set_install_state(id, std::nullopt);
    co_return api::Result<void>{};
}

// ---- execution preference -----------------------------------------------------------------------

api::Result<ExecutionPreference> load_preference(const std::filesystem::path& state_dir) {
    const auto path = state_dir / "execution.json";
    auto bytes = platform::files::read_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return ExecutionPreference::automatic;
        return base::fail(model_storage_failure());
    }
    auto read = json_records::read_bytes<ExecutionPreference>(*bytes);
    if (read) return *read;
    // The file was read but its content is no preference: set it aside for the user and run as if
    // none was ever saved. A file that cannot even be moved is the storage failure.
    if (!recordings::disk::set_aside_corrupt(path)) return base::fail(model_storage_failure());
    jobs::log_to_stderr(jobs::LogLevel::warning, "local_stt::managed",
                        "Set aside unreadable execution.json as .corrupt (" + json_records::full_message(read.error()) +
                            "); execution is automatic.");
    return ExecutionPreference::automatic;
}

ExecutionPreference Manager::preference() const {
    std::lock_guard lock(state_mutex_);
    return preference_;
}

rt::Task<api::Result<void>> Manager::save_preference(ExecutionPreference preference) {
    auto guard = co_await try_lock_models();
    if (!guard) co_return base::fail(std::move(guard.error()));
    auto written = co_await recordings::disk::write_bytes_atomic(config_.state_dir / "execution.json",
                                                                 json_records::to_compact(preference));
    if (!written) co_return base::fail(std::move(written.error()));
    {
        std::lock_guard lock(state_mutex_);
        preference_ = preference;
        fallback_reason_.reset();
        restarts_ = 0;
        ++generation_;
    }
    changed_.notify_one();
    co_return api::Result<void>{};
}

std::vector<std::filesystem::path> runtime_dir_candidates(const std::filesystem::path& root, Backend backend) {
    if (backend == Backend::cpu) return {root / "cpu", root};
    return {root};
}

std::optional<std::filesystem::path> cpu_runtime_dir(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& dir : candidates) {
        auto vulkan = platform::files::exists(dir / vulkan_backend_library);
        if (regular_file_size(dir / worker_executable) && vulkan && !*vulkan && regular_file_size(dir / cpu_backend_library))
            return dir;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> gpu_runtime_dir(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& dir : candidates)
        if (regular_file_size(dir / worker_executable) && regular_file_size(dir / vulkan_backend_library)) return dir;
    return std::nullopt;
}


std::optional<std::filesystem::path> Manager::cpu_runtime() const {
    std::lock_guard lock(state_mutex_);
    return Internal::runtime_for(*this, Backend::cpu);
}

std::optional<std::filesystem::path> Manager::gpu_runtime() const {
    std::lock_guard lock(state_mutex_);
    return Internal::runtime_for(*this, Backend::gpu);
}

std::optional<LaunchChoice> Manager::launch_choice() const {
    std::lock_guard lock(state_mutex_);
    return Internal::launch_locked(*this);
}

ExecutionSnapshot Manager::snapshot() const {
    std::lock_guard lock(state_mutex_);
    ExecutionSnapshot snapshot;
    snapshot.requested = preference_;
    snapshot.cpu_available = Internal::runtime_for(*this, Backend::cpu).has_value();
    snapshot.gpu_available = Internal::runtime_for(*this, Backend::gpu).has_value();
    snapshot.fallback_reason = fallback_reason_;
    if (!snapshot.fallback_reason && preference_ == ExecutionPreference::automatic && !snapshot.gpu_available &&
        snapshot.cpu_available)
        snapshot.fallback_reason = "vulkan_runtime_missing";
    return snapshot;
}

std::optional<std::string> Manager::runtime_problem() const {
    if (!config_.runtime_dir) return "runtime_not_packaged";
    ExecutionPreference preference;
    std::optional<LaunchChoice> choice;
    {
        std::lock_guard lock(state_mutex_);
        preference = preference_;
        choice = Internal::launch_locked(*this);
    }
    if (!choice) {
        switch (preference) {
            case ExecutionPreference::automatic: return "compatible_runtime_missing";
            case ExecutionPreference::cpu: return "cpu_runtime_missing";
            case ExecutionPreference::gpu: return "vulkan_backend_missing";
        }
    }
    if (!config_.ffmpeg || !regular_file_size(*config_.ffmpeg)) return "ffmpeg_missing";
    return std::nullopt;
}

void Manager::note_gpu_inference_failure() {
    bool moved = false;
    {
        std::lock_guard lock(state_mutex_);
        const auto* ready = std::get_if<worker::Ready>(&worker_);
        if (preference_ == ExecutionPreference::automatic && !fallback_reason_ && Internal::runtime_for(*this, Backend::cpu) &&
            ready && ready->backend == "vulkan") {
            fallback_reason_ = "gpu_inference_failed";
            ++generation_;
            restarts_ = 0;
            moved = true;
        }
    }
    if (moved) changed_.notify_one();
}

void Manager::record_failure(const std::string& model, std::string_view code, std::uint64_t generation) {
    {
        std::lock_guard lock(state_mutex_);
        if (generation != generation_) return;
        ready_identity_.reset();
        static constexpr std::string_view fallback_codes[] = {"worker_exited", "gpu_unavailable", "worker_start_failed",
                                                              "gpu_backend_not_used", "worker_start_timeout",
                                                              "worker_exited_during_startup"};
        const bool fallback_code = std::find(std::begin(fallback_codes), std::end(fallback_codes), code) != std::end(fallback_codes);
        if (preference_ == ExecutionPreference::automatic && Internal::runtime_for(*this, Backend::gpu) && !fallback_reason_ &&
            Internal::runtime_for(*this, Backend::cpu) && fallback_code) {
            fallback_reason_ = std::string(code);
            ++generation_;
            restarts_ = 0;
            worker_ = worker::Idle{};
        } else {
            ++restarts_;
            worker_ = worker::Failed{model, std::string(code), restarts_};
        }
        stop_handle_.reset();
    }
    changed_.notify_one();
}

}  // namespace local_stt::managed
