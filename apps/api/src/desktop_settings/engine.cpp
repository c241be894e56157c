#include "desktop_settings/engine.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/sync.h"

#include <atomic>
#include <map>
#include <mutex>

namespace desktop_settings::placeholder {

// The registry of installed, verified weights as the engine stores it in models.json.
struct InstalledWeights {
    std::string file_name;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::uint64_t verified_at_ms = 0;
    std::string origin;
};

struct Registry {
    std::uint32_t version = 0;
    std::map<std::string, InstalledWeights> models;
};

}  // namespace desktop_settings::placeholder

template <>
inline constexpr auto json_records::record_fields<desktop_settings::placeholder::InstalledWeights> =
    json_records::record<desktop_settings::placeholder::InstalledWeights>(
        "InstalledWeights", json_records::field("file_name", &desktop_settings::placeholder::InstalledWeights::file_name),
        json_records::field("bytes", &desktop_settings::placeholder::InstalledWeights::bytes),
        json_records::field("sha256", &desktop_settings::placeholder::InstalledWeights::sha256),
        json_records::field("verified_at_ms", &desktop_settings::placeholder::InstalledWeights::verified_at_ms),
        json_records::field("origin", &desktop_settings::placeholder::InstalledWeights::origin))
        .lenient();

template <>
inline constexpr auto json_records::record_fields<desktop_settings::placeholder::Registry> =
    json_records::record<desktop_settings::placeholder::Registry>("Registry",
                                                     json_records::field("version", &desktop_settings::placeholder::Registry::version),
                                                     json_records::field("models", &desktop_settings::placeholder::Registry::models))
        .lenient();

namespace desktop_settings {
namespace {

using placeholder::InstalledWeights;
using placeholder::Registry;

// An unreadable or malformed registry counts as empty; entries whose file is not there as recorded go.
std::map<std::string, InstalledWeights> installed_weights(const EngineConfig& config,
                                                          const std::vector<catalog::ManagedModelEntry>& models) {
    std::map<std::string, InstalledWeights> kept;
    const auto text = platform::files::read_file(config.state_dir / "models.json");
    if (!text) return kept;
    auto registry = json_records::read_bytes<Registry>(*text);
    if (!registry) return kept;
    for (auto& [id, weights] : registry->models) {
        const catalog::ManagedModelEntry* entry = nullptr;
        for (const auto& candidate : models)
            if (candidate.id == id) {
                entry = &candidate;
                break;
            }
        if (!entry || entry->file_name != weights.file_name || entry->sha256 != weights.sha256) continue;
        const auto file = platform::files::lstat(config.models_dir / weights.file_name);
        if (!file || file->type != platform::files::FileType::regular) continue;
        if (file->size != entry->bytes || file->size != weights.bytes) continue;
        kept.emplace(id, std::move(weights));
    }
    return kept;
}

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
    auto installed = installed_weights(config, models);
    return std::shared_ptr<SpeechEngine>(std::make_shared<PlaceholderEngine>(config, models, std::move(installed)));
}

}  // namespace desktop_settings
