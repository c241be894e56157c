#include "local_stt/engine.h"

#include "desktop_settings/catalog.h"
#include "desktop_settings/paths.h"
#include "local_stt/managed.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <mutex>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_stt {
namespace {

using managed::Manager;
namespace worker = managed::worker;

std::mutex context_mutex;
// Never destroyed: the manager's supervisor waits with executors that are gone at exit.
std::optional<DesktopContext>& registered = *new std::optional<DesktopContext>();

class ManagedEngine final : public desktop_settings::SpeechEngine {
public:
    explicit ManagedEngine(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}

    bool has_model(std::string_view id) const override { return manager_->catalogue_entry(id) != nullptr; }
    std::optional<std::string> selected_model() const override { return manager_->selected_model(); }
    std::uint64_t active_recordings() const override { return manager_->active_recordings().load(); }
    std::shared_ptr<void> hold_recording() override { return manager_->hold_recording(); }
    rt::Task<api::Result<desktop_settings::ModelsGuard>> try_lock_models() override { return manager_->try_lock_models(); }
    api::Result<void> select_model(const desktop_settings::ModelsGuard&, std::optional<std::string> id) override {
        return manager_->select_model(std::move(id));
    }
    desktop_settings::WeightsState install_state(std::string_view id) const override { return manager_->install_state(id); }
    std::optional<std::string> ready_model() const override {
        auto ready = manager_->ready_worker();
        if (!ready) return std::nullopt;
        return ready->model;
    }
    desktop_settings::WorkerState worker_state() const override { return manager_->worker_state(); }
    desktop_settings::ExecutionStatus execution() const override { return manager_->snapshot(); }
    std::optional<std::string> problem() const override { return manager_->runtime_problem(); }

    const std::shared_ptr<Manager>& manager() const { return manager_; }

private:
    std::shared_ptr<Manager> manager_;
};

// Creates and registers the process's manager unless one exists; one creation at a time.
api::Result<std::shared_ptr<Manager>> shared_manager(const desktop_settings::EngineConfig& config, rt::Executor executor) {
    static std::mutex creating;
    std::lock_guard lock(creating);
    if (auto context = desktop_context(); context && context->manager) return context->manager;
    auto manager = Manager::load(manager_config(config), desktop_settings::catalog::managed_models(), executor);
    if (!manager) return base::fail(std::move(manager.error()));
    register_desktop_context(DesktopContext{*manager, true});
    rt::spawn(executor, install_bundled_models(*manager), "bundled model install");
    return *manager;
}

}  // namespace

managed::ManagerConfig manager_config(const desktop_settings::EngineConfig& config) {
    managed::ManagerConfig out;
    out.models_dir = config.models_dir;
    out.state_dir = config.state_dir;
    out.runtime_dir = config.runtime_dir;
    out.ffmpeg = config.ffmpeg;
    out.startup_timeout = std::chrono::seconds(config.startup_timeout_seconds);
    return out;
}

void register_desktop_context(DesktopContext context) {
    std::lock_guard lock(context_mutex);
    registered = std::move(context);
}

std::optional<DesktopContext> desktop_context() {
    std::lock_guard lock(context_mutex);
    return registered;
}

void clear_desktop_context() {
    std::lock_guard lock(context_mutex);
    registered.reset();
}

api::Result<std::shared_ptr<managed::Manager>> open_engine(const limits::setting::Environment& env, rt::Executor executor) {
    if (auto context = desktop_context(); context && context->manager) return context->manager;
    auto paths = desktop_settings::resolve_paths(env, desktop_settings::running_installation());
    if (!paths) return base::fail(std::move(paths.error()));
    return shared_manager(desktop_settings::engine_config(*paths), executor);
}

desktop_settings::EngineLoader engine_loader(rt::Executor executor) {
    return [executor](const desktop_settings::EngineConfig& config, const std::vector<desktop_settings::catalog::ManagedModelEntry>&)
               -> api::Result<std::shared_ptr<desktop_settings::SpeechEngine>> {
        auto manager = shared_manager(config, executor);
        if (!manager) return base::fail(std::move(manager.error()));
        return speech_engine(*manager);
    };
}

std::shared_ptr<desktop_settings::SpeechEngine> speech_engine(std::shared_ptr<managed::Manager> manager) {
    return std::make_shared<ManagedEngine>(std::move(manager));
}

std::shared_ptr<managed::Manager> manager_of(const desktop_settings::SpeechEngine& engine) {
    if (const auto* managed_engine = dynamic_cast<const ManagedEngine*>(&engine)) return managed_engine->manager();
    return nullptr;
}

std::filesystem::path bundled_models_dir(const std::filesystem::path& runtime_dir) { return runtime_dir / "models"; }

rt::Task<void> install_bundled_models(std::shared_ptr<managed::Manager> manager) {
    const auto& runtime_dir = manager->config().runtime_dir;
    if (!runtime_dir) co_return;
    for (const auto& entry : manager->catalogue()) {
        const auto bundled = bundled_models_dir(*runtime_dir) / entry.file_name;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(bundled, ec)) continue;
        // A busy model lock (a running inference or download) is tried again a little later.
        for (int attempt = 0; attempt < 60 && !manager->installed_weights(entry.id); ++attempt) {
            if (std::filesystem::exists(manager->weights_path(entry), ec)) {
                if (std::holds_alternative<managed::install::NotInstalled>(manager->install_state(entry.id)))
                    (void)co_await manager->start_verification(entry.id);
                break;
            }
            auto imported = co_await manager->import_weights(bundled, entry.id);
            if (imported || !imported.error().retryable) break;
            co_await rt::sleep_for(std::chrono::seconds(1));
        }
    }
}

std::string_view managed_unavailable_message(const desktop_settings::WorkerState& state) {
    if (std::holds_alternative<worker::Idle>(state))
        return "No local model is loaded. Select one in Settings → Transcription, then retry the saved audio.";
    if (std::holds_alternative<worker::MissingRuntime>(state))
        return "The bundled speech runtime is missing. Reinstall or update Velloran Sorvane, then retry the saved audio.";
    if (std::holds_alternative<worker::MissingWeights>(state))
        return "The selected model has not been downloaded or verified. Open Settings → Transcription to prepare it, then retry "
               "the saved audio.";
    if (std::holds_alternative<worker::Starting>(state))
        return "The local model is still starting. Wait for Ready in Settings → Transcription, then retry the saved audio.";
    if (std::holds_alternative<worker::Ready>(state))
        return "The local speech worker stopped responding. Restart the model in Settings → Transcription, then retry the saved "
               "audio.";
    if (std::holds_alternative<worker::Stopping>(state))
        return "The local model is stopping. Wait for it to restart, then retry the saved audio.";
    const auto& error = std::get<worker::Failed>(state).error;
    if (error == "weights_missing" || error == "weights_changed_since_verification")
        return "The local model file is missing or changed since verification. Verify it in Settings → Transcription, then "
               "retry the saved audio.";
    if (error == "gpu_unavailable" || error == "gpu_backend_not_used")
        return "The local model could not start on the GPU. Choose Automatic or CPU in Settings → Transcription, then retry "
               "the saved audio.";
    if (error == "worker_start_timeout")
        return "The local speech worker did not become ready before the startup deadline. Restart the model in Settings → "
               "Transcription; if this began after an update, update or reinstall Velloran Sorvane to repair its bundled "
               "runtime. Saved audio can be retried.";
    if (error == "worker_handshake_failed" || error == "worker_identity_mismatch")
        return "The bundled speech worker could not complete its authentication handshake. Update or reinstall Velloran "
               "Sorvane to repair the runtime; your saved audio can be retried.";
    if (error == "worker_exited_during_startup")
        return "The local speech worker exited while loading the model. Restart it in Settings → Transcription, then retry "
               "the saved audio.";
    return "The local speech worker failed to start. Open Settings → Transcription for its runtime status, then retry the "
           "saved audio.";
}

}  // namespace local_stt
