#include "desktop_settings/save.h"

#include "json_records/envelope.h"
#include "language/catalog.h"
#include "recordings/disk.h"

namespace desktop_settings {
namespace {

std::optional<std::string> local_model_of(const Settings& settings) {
    if (settings.transcription.selection.provider != providers::ProviderId::local) return std::nullopt;
    return settings.transcription.selection.model;
}

}  // namespace

rt::Task<api::Result<Settings>> save_settings_file(StateHandle state, Settings settings) {
    auto checked = language::check_capabilities(settings.transcription);
    if (!checked) co_return base::fail(std::move(checked.error()));
    // Vocabulary entries live in the vocabulary store, never in this document.
    settings.transcription.vocabulary = {};

    auto save_guard = co_await state->save_lock.lock();

    SpeechEngine& engine = *state->engine;
    const auto new_model = local_model_of(settings);
    ModelsGuard models_guard;
    if (new_model == engine.selected_model()) {
        if (engine.active_recordings() != 0)
            co_return base::fail(
                api::ApiError::make(api::ErrorCode::invalid_request, std::string(finish_recording_message), false));
    } else {
        auto guard = co_await engine.try_lock_models();
        if (!guard) co_return base::fail(std::move(guard.error()));
        models_guard = std::move(*guard);
        // Refused here rather than after the write, so the file never names a model the engine refuses.
        if (new_model && !engine.has_model(*new_model))
            co_return base::fail(
                api::ApiError::make(api::ErrorCode::invalid_request, std::string(unknown_model_message), false));
    }

    auto created = co_await recordings::disk::create_dir_all(state->paths.state_dir);
    if (!created) co_return base::fail(std::move(created.error()));
    const json_records::Envelope<Settings> document{json_records::ApiVersion::v1, settings};
    auto written = co_await recordings::disk::write_json_atomic(state->settings_path, document);
    if (!written) co_return base::fail(std::move(written.error()));

    {
        std::lock_guard lock(state->settings_mutex);
        state->settings = settings;
    }

    if (models_guard) {
        auto selected = engine.select_model(models_guard, new_model);
        models_guard.release();
        if (!selected) co_return base::fail(std::move(selected.error()));
    }

    if (state->data_changed) state->data_changed();
    co_return settings;
}

}  // namespace desktop_settings
