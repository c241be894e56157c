#pragma once
// The one save of the transcription settings document, shared by PUT /api/v1/settings, the tray's
// model and language choices and the import of synchronised settings.
#include "api_error.h"
#include "desktop_settings/records.h"
#include "desktop_settings/state.h"
#include "runtime/task.h"

namespace desktop_settings {

// Checks the settings against the language catalogue, empties their vocabulary, and under the save
// lock (saves queue, never refused for it): refuses while a recording runs, takes the engine's
// model-change lock when the local model changes (refused at once while it is held), writes
// settings.json atomically, replaces the in-memory copy, points the engine at the new local model
// and raises the change notice. Every refusal comes before the write, so a refused or failed save
// leaves the file, the in-memory copy and the engine as they were. Answers the settings as stored.
rt::Task<api::Result<Settings>> save_settings_file(StateHandle state, Settings settings);

}  // namespace desktop_settings
