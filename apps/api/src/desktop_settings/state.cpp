#include "desktop_settings/state.h"

#include "json_records/envelope.h"
#include "language/catalog.h"
#include "lib/data_changes.h"
#include "providers/cloud/credentials.h"
#include "providers/cloud/endpoints.h"
#include "recordings/disk.h"
#include "runtime/once_cell.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <asio/this_coro.hpp>
#include <chrono>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace desktop_settings {
namespace {

api::ApiError settings_unavailable() {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(settings_unavailable_message), true);
}

// A document counts only when it reads strictly and passes the language check; the file is never
// changed here, so a document that became unusable stays on disk for the user.
std::optional<Settings> usable_document(std::string_view bytes) {
    auto document = json_records::read_bytes<json_records::Envelope<Settings>>(bytes);
    if (!document) return std::nullopt;
    if (!language::check_capabilities(document->data.transcription)) return std::nullopt;
    return std::move(document->data);
}

EngineLoader& process_engine_loader() {
    static EngineLoader loader = load_placeholder_engine;
    return loader;
}

rt::Task<api::Result<StateHandle>> build_shared_state() {
    auto paths = resolve_paths();
    if (!paths) co_return base::fail(std::move(paths.error()));
    StateServices services;
    services.load_engine = process_engine_loader();
    services.data_changed = lib::notify_data_changed;
    auto state = co_await init_state(std::move(*paths), std::move(services));
    co_return state;
}

std::optional<std::string> chosen_local_model(const SettingsState& state) {
    const Settings chosen = current(state);
    if (chosen.transcription.selection.provider != providers::ProviderId::local) return std::nullopt;
    return chosen.transcription.selection.model;
}

// The choice is read again on every try, so a save made meanwhile is never undone.
rt::Task<void> point_engine_later(std::weak_ptr<SettingsState> weak) {
    for (int attempt = 0; attempt < 240; ++attempt) {
        co_await rt::sleep_for(std::chrono::milliseconds(250));
        auto state = weak.lock();
        if (!state) co_return;
        auto guard = co_await state->engine->try_lock_models();
        if (guard) {
            (void)state->engine->select_model(*guard, chosen_local_model(*state));
            co_return;
        }
    }
}

}  // namespace

Settings default_settings() {
    Settings settings;
    settings.ui_language = providers::TextLanguage::en;
    settings.transcription.selection =
        providers::ModelSelection{providers::ProviderId::local, std::string(catalog::default_local_model)};
    // The default model hears English only, so the default spoken language is English.
    settings.transcription.input_language = providers::InputLanguage::en;
    settings.transcription.output_language = providers::PreserveLanguage{};
    settings.transcription.vocabulary = {};
    settings.transcription.cleanup = cleanup::PolicyOff{};
    return settings;
}

void use_process_engine_loader(EngineLoader loader) { process_engine_loader() = std::move(loader); }

rt::Task<api::Result<StateHandle>> shared_state() {
    // Never destroyed: the speech engine inside waits with executors that are gone at exit.
    static auto* cell = new rt::OnceCell<SettingsState>();
    auto state = co_await cell->get_or_try_init(build_shared_state);
    co_return state;
}

rt::Task<api::Result<StateHandle>> init_state(ResolvedPaths paths, StateServices services) {
    auto state = std::make_shared<SettingsState>();
    state->paths = std::move(paths);
    state->settings_path = state->paths.state_dir / "settings.json";
    state->credentials_dir = state->paths.state_dir / "credentials";
    state->env = services.env ? services.env : &limits::setting::process_environment();
    state->credentials = services.credentials
                             ? services.credentials(state->credentials_dir)
                             : std::make_shared<providers::cloud::credentials::CredentialStore>(state->credentials_dir, *state->env);
    state->endpoints = providers::cloud::endpoints::read(*state->env);
    state->hardware = services.hardware ? std::move(services.hardware) : HardwareProbe(probe_hardware);
    state->data_changed = std::move(services.data_changed);

    auto created = co_await recordings::disk::create_dir_all(state->paths.state_dir);
    if (!created) co_return base::fail(settings_unavailable());
    // Temporary files of settings and model-state writes a previous process left unfinished.
    (void)co_await recordings::disk::sweep_temporary_files(state->paths.state_dir);

    // Any failure to read the document, a missing file included, leaves the settings absent.
    auto bytes = co_await recordings::disk::read_file(state->settings_path);
    if (bytes) state->settings = usable_document(*bytes);

    EngineLoader loader = services.load_engine ? std::move(services.load_engine) : EngineLoader(load_placeholder_engine);
    auto load = [loader = std::move(loader), config = engine_config(state->paths)] {
        return loader(config, catalog::managed_models());
    };
    auto engine = co_await rt::blocking(std::move(load));
    if (!engine) co_return base::fail(std::move(engine.error()));
    state->engine = std::move(*engine);

    // Point the engine at the chosen local model, the default one on a fresh data root so that a
    // new installation can dictate at once. A refusal is left as it is; a busy lock (the bundled
    // model being installed at first start) is tried again a little later.
    auto guard = co_await state->engine->try_lock_models();
    if (guard) {
        (void)state->engine->select_model(*guard, chosen_local_model(*state));
        guard->release();
    } else {
        auto executor = co_await asio::this_coro::executor;
        rt::spawn(executor, point_engine_later(state), "model selection at start-up");
    }

    co_return state;
}

Settings current(const SettingsState& state) {
    std::lock_guard lock(state.settings_mutex);
    if (state.settings) return *state.settings;
    return default_settings();
}

bool is_first_run(const SettingsState& state) {
    std::lock_guard lock(state.settings_mutex);
    return !state.settings.has_value();
}

}  // namespace desktop_settings
