#pragma once
// The user's transcription settings: the interface language and the options every new
// transcription takes. Stored as the settings API's own settings.json (an Envelope, compact),
// answered by GET /api/v1/settings and taken by PUT /api/v1/settings.
#include "jobs/records.h"
#include "json_records/descriptor.h"
#include "providers/records.h"

namespace desktop_settings {

struct Settings {
    providers::TextLanguage ui_language = providers::TextLanguage::en;
    jobs::TranscriptionOptions transcription;  // its vocabulary is always empty once stored

    bool operator==(const Settings&) const = default;
};

// What stands in while no usable document was loaded or saved: the platform's own local model,
// English speech kept in English, no cleanup.
Settings default_settings();

}  // namespace desktop_settings

namespace json_records {

template <>
inline constexpr auto record_fields<desktop_settings::Settings> = record<desktop_settings::Settings>(
    "Settings", field("ui_language", &desktop_settings::Settings::ui_language),
    field("transcription", &desktop_settings::Settings::transcription));

}  // namespace json_records
