#pragma once
// What the settings tests share: a scratch data root with its environment, a speech engine
// the tests steer, a credential store with planted keys, a fixed computer, and the API router
// with the settings routes over one state.
#include "desktop_settings/routes.h"
#include "desktop_settings/state.h"
#include "http/test_client.h"
#include "language/routes.h"
#include "lib/router.h"
#include "limits/setting.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace settings_test {

namespace fs = std::filesystem;
using desktop_settings::SettingsState;
using desktop_settings::StateHandle;
using limits::setting::MapEnvironment;
using platform::testing::file_content;
using platform::testing::put_file;
using platform::testing::ScratchDir;

inline std::string storage_message() {
    return "Storage operation failed; check free space and data-directory permissions. Retained audio is not removed.";
}

// An engine whose recordings, lock holders and selection the test sets, and which records the saves'
// critical section: `selected_model` is the first engine call a save makes under its lock, the
// change notice its last step.
class FakeEngine final : public desktop_settings::SpeechEngine {
public:
    std::atomic<std::uint64_t> recordings{0};
    std::atomic<bool> lock_held_elsewhere{false};
    std::atomic<int> select_calls{0};
    std::atomic<int> lock_calls{0};
    // Widens a save's locked section so that two unserialised saves would overlap.
    std::chrono::milliseconds pause_in_save{0};
    mutable std::atomic<int> inside_save{0};
    mutable std::atomic<int> most_inside_save{0};
    std::optional<std::string> ready;
    desktop_settings::WorkerState worker = desktop_settings::worker::Idle{};

    // Models this engine's catalogue lacks although the manifest has them.
    std::vector<std::string> missing;

    bool has_model(std::string_view id) const override {
        for (const auto& model : missing)
            if (model == id) return false;
        for (const auto& model : desktop_settings::catalog::managed_models())
            if (model.id == id) return true;
        return false;
    }

    std::optional<std::string> selected_model() const override {
        const int now = ++inside_save;
        int most = most_inside_save.load();
        while (now > most && !most_inside_save.compare_exchange_weak(most, now)) {
        }
        if (pause_in_save.count() > 0) std::this_thread::sleep_for(pause_in_save);
        std::lock_guard lock(mutex_);
        return selected_;
    }

    // The save's last step; counts it out of the locked section.
    void save_finished() { --inside_save; }

    std::uint64_t active_recordings() const override { return recordings.load(); }
    std::shared_ptr<void> hold_recording() override {
        ++recordings;
        return std::shared_ptr<void>(this, [this](void*) { --recordings; });
    }

    rt::Task<api::Result<desktop_settings::ModelsGuard>> try_lock_models() override {
        ++lock_calls;
        if (recordings.load() != 0)
            co_return base::fail(api::ApiError::make(api::ErrorCode::invalid_request,
                                                     std::string(desktop_settings::finish_recording_message), false));
        if (lock_held_elsewhere.load())
            co_return base::fail(api::ApiError::make(api::ErrorCode::idempotency_conflict,
                                                     std::string(desktop_settings::models_busy_message), true));
        co_return desktop_settings::ModelsGuard(std::make_shared<int>(0));
    }

    api::Result<void> select_model(const desktop_settings::ModelsGuard&, std::optional<std::string> id) override {
        ++select_calls;
        if (id && !has_model(*id))
            return base::fail(api::ApiError::make(api::ErrorCode::invalid_request,
                                                  std::string(desktop_settings::unknown_model_message), false));
        std::lock_guard lock(mutex_);
        selected_ = std::move(id);
        return {};
    }

    // The selection as it stands, without counting a save step.
    std::optional<std::string> selection() const {
        std::lock_guard lock(mutex_);
        return selected_;
    }
    void set_selection(std::optional<std::string> id) {
        std::lock_guard lock(mutex_);
        selected_ = std::move(id);
    }

    desktop_settings::WeightsState install_state(std::string_view id) const override {
        if (!has_model(id)) return desktop_settings::weights::Failed{"unknown_model", std::nullopt};
        return desktop_settings::weights::NotInstalled{};
    }
    std::optional<std::string> ready_model() const override { return ready; }
    desktop_settings::WorkerState worker_state() const override { return worker; }
    desktop_settings::ExecutionStatus execution() const override { return {}; }
    std::optional<std::string> problem() const override { return "runtime_not_packaged"; }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> selected_;
};

// Keys planted per provider; a provider whose protected file is damaged answers unreadable.
class FakeCredentials final : public desktop_settings::CredentialLookup {
public:
    std::map<providers::ProviderId, desktop_settings::FoundKey> keys;
    std::map<providers::ProviderId, desktop_settings::CredentialSource> files;

    std::optional<desktop_settings::FoundKey> lookup(providers::ProviderId provider) const override {
        auto found = keys.find(provider);
        if (found == keys.end()) return std::nullopt;
        return found->second;
    }
    desktop_settings::CredentialSource protected_file(providers::ProviderId provider) const override {
        auto found = files.find(provider);
        return found == files.end() ? desktop_settings::CredentialSource::absent : found->second;
    }
};

inline desktop_settings::HardwareInfo fixed_computer() {
    desktop_settings::HardwareInfo info;
    info.cpu_threads = 8;
    info.total_ram_bytes = 17'179'869'184;
    info.available_ram_bytes = 8'589'934'592;
    return info;
}

// A data root laid out as the desktop sets it: <root>/com.velloran.sorvane/{Data,State,Models}.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        app_ = scratch_.path() / "com.velloran.sorvane";
        fs::create_directories(data_dir());
        env_.set("TAMBLE_DATA_DIR", data_dir().string());
        env_.set("TAMBLE_DESKTOP_IN_PROCESS", "1");
    }

    fs::path data_dir() const { return app_ / "Data"; }
    fs::path state_dir() const { return app_ / "State"; }
    fs::path models_dir() const { return app_ / "Models"; }
    fs::path settings_file() const { return state_dir() / "settings.json"; }

    void plant_settings(std::string_view text) {
        fs::create_directories(state_dir());
        put_file(settings_file(), text);
    }

    desktop_settings::ResolvedPaths paths() {
        // No converter on this test machine unless a test names one.
        auto resolved = desktop_settings::resolve_paths(env_, {std::nullopt, scratch_.path() / "no-ffmpeg"});
        EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message);
        return resolved ? *resolved : desktop_settings::ResolvedPaths{};
    }

    desktop_settings::StateServices services() {
        desktop_settings::StateServices out;
        out.env = &env_;
        out.hardware = fixed_computer;
        out.data_changed = [this] {
            if (engine_) engine_->save_finished();
            ++data_changed_;
        };
        out.credentials = [this](const fs::path&) { return credentials_; };
        if (engine_) {
            out.load_engine = [engine = engine_](const desktop_settings::EngineConfig&,
                                                 const std::vector<desktop_settings::catalog::ManagedModelEntry>&) {
                return api::Result<std::shared_ptr<desktop_settings::SpeechEngine>>(engine);
            };
        }
        return out;
    }

    // The state over the scratch root, with the placeholder engine unless use_fake_engine() ran.
    api::Result<StateHandle> build_state() {
        return rt::block_on(runtime_, desktop_settings::init_state(paths(), services()));
    }

    StateHandle state() {
        if (!state_) {
            auto built = build_state();
            EXPECT_TRUE(built) << (built ? "" : built.error().message);
            if (built) state_ = *built;
        }
        return state_;
    }

    FakeEngine& use_fake_engine() {
        engine_ = std::make_shared<FakeEngine>();
        return *engine_;
    }

    // The API router with the settings and presets routes over state(); every key counts as
    // verified for the providers in `verified`.
    http::TestClient client(std::vector<providers::ProviderId> verified = {}) {
        desktop_settings::SettingsRouterState router_state;
        router_state.settings = state();
        router_state.key_verified = std::make_shared<const desktop_settings::KeyVerified>(
            [verified](providers::ProviderId id) {
                for (auto candidate : verified)
                    if (candidate == id) return true;
                return false;
            });
        lib::ModuleRouters modules;
        modules.settings = desktop_settings::router(std::move(router_state));
        modules.language_presets = language::router();
        lib::RouterServices router_services;
        router_services.env = &limits_env_;
        return http::TestClient(lib::api_router(runtime_.executor(), std::move(modules), std::move(router_services)),
                                runtime_.executor());
    }

    http::ClientResponse put_settings(const http::TestClient& api, std::string body,
                                      std::string_view content_type = "application/json") {
        return api.call(http::Method::put, "/api/v1/settings", {{"content-type", content_type}}, std::move(body));
    }

    ScratchDir scratch_{"sorvane-settings"};
    fs::path app_;
    MapEnvironment env_;
    MapEnvironment limits_env_;
    rt::Runtime runtime_{2};
    std::shared_ptr<FakeEngine> engine_;
    std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>();
    std::atomic<int> data_changed_{0};
    StateHandle state_;
};

}  // namespace settings_test
