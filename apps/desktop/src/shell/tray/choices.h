#pragma once
// The tray's choice lists: language presets, speech engines, API keys and microphones, with their
// labels, details and whether each can be chosen, from the setup status and the language catalogue.
#include "desktop_settings/records.h"
#include "desktop_settings/setup_status.h"
#include "language/catalog.h"
#include "shell/tray/menu_model.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::tray {

struct TrayChoices {
    std::vector<TrayChoice> languages;
    std::string language_note;
    std::vector<TrayChoice> engines;
    std::vector<TrayKeyChoice> api_keys;
    bool operator==(const TrayChoices&) const = default;
};

// One capture device of the microphone listing.
struct MicrophoneEntry {
    std::string id;
    std::string name;
    bool operator==(const MicrophoneEntry&) const = default;
};

// The four lists for the current settings. Pure: the caller built the setup status (which reads
// files) on the blocking pool.
TrayChoices build_choices(const desktop_settings::SetupStatus& status, const language::Catalog& catalog);

std::vector<TrayMicrophone> microphone_choices(const std::vector<MicrophoneEntry>& devices,
                                               const std::optional<std::string>& selected_id);

std::string cloud_provider_label(std::string_view provider);
// "English", "English and Hebrew", "English, Hebrew and mixed speech".
std::string language_labels(const std::vector<providers::InputLanguage>& languages);
// The catalogue accepts the settings with their selection replaced by `candidate`.
bool suits_languages(const desktop_settings::Settings& settings, const providers::ModelSelection& candidate);
std::vector<providers::InputLanguage> registered_languages(const std::vector<language::ModelCapabilities>& models,
                                                           const providers::ModelSelection& selection);

// The word a record enum is written as ("openai", "en").
template <class T>
std::string word_of(const T& value);

}  // namespace shell::tray
