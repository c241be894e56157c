#include "desktop_settings/engine.h"

#include "local_stt/records.h"
#include "runtime/sync.h"

#include <atomic>
#include <map>
#include <mutex>

namespace desktop_settings {
namespace {

using local_stt::InstalledWeights;

class PlaceholderEngine final : public SpeechEngine, public std::enable_shared_from_this<PlaceholderEngine> {
public:
    PlaceholderEngine(EngineConfig config, std::vector<catalog::ManagedModelEntry> models,
                      std::map<std::string, InstalledWeights> installed)
        : config_(std::move(config)), models_(std::move(models)), installed_(std::move(installed)) {}

    bool has_model(std::string_view id) const override {
        for (const auto& model : models_)
            if (model.id == id) return true;
        return false;
    }

    std::optional<std::string> selected_model() const override {
        std::lock_guard lock(mutex_);
        return selected_;
    }

    std::uint64_t active_recordings() const override { return active_recordings_.load(); }

    std::shared_ptr<void> hold_recording() override {
        auto self = shared_from_this();
        ++active_recordings_;
        return std::shared_ptr<void>(this, [self = std::move(self)](void*) { --self->active_recordings_; });
    }

    rt::Task<api::Result<ModelsGuard>> try_lock_models() override {
        if (active_recordings() != 0)
            co_return base::fail(api::ApiError::make(api::ErrorCode::invalid_request, std::string(finish_recording_message), false));
        auto held = model_lock_.try_lock();
        if (!held)
            co_return base::fail(api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(models_busy_message), true));
        co_return ModelsGuard(std::make_shared<rt::AsyncMutex::Guard>(std::move(*held)));
    }

    api::Result<void> select_model(const ModelsGuard&, std::optional<std::string> id) override {
        if (id && !has_model(*id))
            return base::fail(api::ApiError::make(api::ErrorCode::invalid_request, std::string(unknown_model_message), false));
        std::lock_guard lock(mutex_);
        selected_ = std::move(id);
        return {};
    }

    WeightsState install_state(std::string_view id) const override {
        if (!has_model(id)) return weights::Failed{"unknown_model", std::nullopt};
        const auto found = installed_.find(std::string(id));
        if (found == installed_.end()) return weights::NotInstalled{};
        const auto& weights = found->second;
        return weights::Installed{weights.bytes, weights.sha256, weights.verified_at_ms, weights.origin};
    }

    std::optional<std::string> ready_model() const override { return std::nullopt; }
    WorkerState worker_state() const override { return worker::Idle{}; }
    ExecutionStatus execution() const override { return ExecutionStatus{}; }

    std::optional<std::string> problem() const override {
        if (!config_.runtime_dir) return "runtime_not_packaged";
        // No worker build is recognised yet, so automatic execution finds none.
        return "compatible_runtime_missing";
    }

private:
    const EngineConfig config_;
    const std::vector<catalog::ManagedModelEntry> models_;
    const std::map<std::string, InstalledWeights> installed_;
    mutable std::mutex mutex_;
    std::optional<std::string> selected_;
    std::atomic<std::uint64_t> active_recordings_{0};
    rt::AsyncMutex model_lock_;
};

}  // namespace

EngineConfig engine_config(const ResolvedPaths& paths) {
    return EngineConfig{paths.models_dir, paths.state_dir, paths.runtime_dir, paths.ffmpeg,
                        paths.startup_timeout_seconds};
}

api::Result<std::shared_ptr<SpeechEngine>> load_placeholder_engine(const EngineConfig& config,
                                                                   const std::vector<catalog::ManagedModelEntry>& models) {
    // The registry as the managed engine keeps it, pruned by the same pass.
    auto installed = local_stt::load_registry(config.state_dir, config.models_dir, models).models;
    return std::shared_ptr<SpeechEngine>(std::make_shared<PlaceholderEngine>(config, models, std::move(installed)));
}

}  // namespace desktop_settings
