#pragma once
// The managed local speech engine of the process: the one speech model manager, how the settings
// state and the job runtime reach it, the bundled English model it installs on first use, and the
// user texts of a managed worker that cannot serve.
#include "api_error.h"
#include "desktop_settings/engine.h"
#include "limits/setting.h"
#include "runtime/task.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace local_stt::managed {
class Manager;
struct ManagerConfig;
}

namespace local_stt {

// What the desktop registers for the local provider: the shared manager, and whether valid
// TAMBLE_LOCAL_STT_* settings of an external worker take precedence over it.
struct DesktopContext {
    std::shared_ptr<managed::Manager> manager;
    bool environment_first = true;
};
void register_desktop_context(DesktopContext context);
std::optional<DesktopContext> desktop_context();
// Forgets the context (tests).
void clear_desktop_context();

// The process's speech manager over the folders resolved from `env` (TAMBLE_DATA_DIR or the XDG
// data root, TAMBLE_RUNTIME_DIR or the packaged runtime, the converter), created on the first call
// with its supervisor on `executor`, registered as the desktop context, and the bundled models
// installed in the background. Later calls return the same manager.
api::Result<std::shared_ptr<managed::Manager>> open_engine(const limits::setting::Environment& env, rt::Executor executor);

// The settings state's engine loader: the registered manager when there is one, else a manager
// over the loader's folders, which is then registered.
desktop_settings::EngineLoader engine_loader(rt::Executor executor);

// The speech manager's configuration for the settings state's folders.
managed::ManagerConfig manager_config(const desktop_settings::EngineConfig& config);

// The settings API's view of a manager.
std::shared_ptr<desktop_settings::SpeechEngine> speech_engine(std::shared_ptr<managed::Manager> manager);
// The manager behind a settings engine made by speech_engine, else none.
std::shared_ptr<managed::Manager> manager_of(const desktop_settings::SpeechEngine& engine);

// Where a runtime keeps the models it ships: `models` inside the runtime root.
std::filesystem::path bundled_models_dir(const std::filesystem::path& runtime_dir);
// Imports every catalogue model whose file the runtime ships and that is not installed yet; a
// file already in the models folder is verified instead. Retries while the model lock is busy.
rt::Task<void> install_bundled_models(std::shared_ptr<managed::Manager> manager);

// The unavailable text of a managed client for the worker state.
std::string_view managed_unavailable_message(const desktop_settings::WorkerState& state);

}  // namespace local_stt
