#pragma once
// The settings API's process-wide state: the resolved folders, the user's transcription settings
// (loaded from settings.json, replaced by each save), the speech engine, the cloud key lookup and
// check results. Built once per process on first use; a build that fails is tried again by the
// next caller.
#include "api_error.h"
#include "desktop_settings/credentials.h"
#include "desktop_settings/endpoints.h"
#include "desktop_settings/engine.h"
#include "desktop_settings/hardware.h"
#include "desktop_settings/paths.h"
#include "desktop_settings/records.h"
#include "limits/setting.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_settings {

inline constexpr std::string_view settings_unavailable_message =
    "Transcription settings storage is unavailable; previously saved choices were not intentionally removed.";

// What the state is built with besides the folders. The process-wide state uses the defaults.
struct StateServices {
    // Read by the setup status on every request; must outlive the state.
    const limits::setting::Environment* env = &limits::setting::process_environment();
    EngineLoader load_engine = load_placeholder_engine;
    // The credential store on the given folder; when empty, the cloud providers' CredentialStore
    // over `env` and the system keyring.
    std::function<std::shared_ptr<CredentialLookup>(const std::filesystem::path& folder)> credentials;
    HardwareProbe hardware = probe_hardware;
    // notify_data_changed: every successful save calls it once.
    std::function<void()> data_changed;
};

struct SettingsState {
    ResolvedPaths paths;
    std::filesystem::path settings_path;    // State/settings.json; every save writes here
    std::filesystem::path credentials_dir;  // State/credentials: the protected provider keys
    std::shared_ptr<CredentialLookup> credentials;
    std::shared_ptr<SpeechEngine> engine;
    const limits::setting::Environment* env = nullptr;
    HardwareProbe hardware;
    std::function<void()> data_changed;

    // Held only to copy or replace the document; never across a wait.
    mutable std::mutex settings_mutex;
    std::optional<Settings> settings;  // none until a usable document was loaded or saved

    // Held by a save from its first check under the lock to its change notice; saves queue on it.
    rt::AsyncMutex save_lock;

    CloudChecks cloud_checks;

    // Read from `env` when the state is built (providers::cloud::endpoints).
    mutable std::mutex endpoints_mutex;
    CloudEndpoints endpoints;
};

using StateHandle = std::shared_ptr<SettingsState>;

// The process-wide state, built on the first call from the process environment. Concurrent first
// callers share one build; after a failure the next call builds again.
rt::Task<api::Result<StateHandle>> shared_state();
// The speech engine the process-wide state is built with (the placeholder until the program sets
// the managed one); call before the first shared_state.
void use_process_engine_loader(EngineLoader loader);

// One state over `paths`: creates the state folder (the settings_unavailable_message error,
// storage_failed and retryable, when it cannot), loads settings.json when it is usable (a missing,
// unreadable, malformed, other-version document, or one that fails the language check, leaves the
// settings absent and is never touched), loads the engine (its error is the build's) and points the
// engine at the document's local model.
rt::Task<api::Result<StateHandle>> init_state(ResolvedPaths paths, StateServices services = {});

// The stored settings, or the defaults when none were loaded or saved.
Settings current(const SettingsState& state);
// True exactly while no usable document was loaded and no save succeeded.
bool is_first_run(const SettingsState& state);

}  // namespace desktop_settings
