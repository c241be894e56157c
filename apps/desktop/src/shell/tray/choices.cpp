#include "shell/tray/choices.h"

#include "json_records/records.h"

#include <type_traits>
#include <variant>

namespace shell::tray {
namespace {

using desktop_settings::CredentialSource;

bool choices_usable_key(CredentialSource source) {
    return source == CredentialSource::environment || source == CredentialSource::protected_store;
}

// The detail of a model the current languages do not suit; a registered model without languages
// has none to name.
std::string choices_only_languages(const std::vector<providers::InputLanguage>& languages) {
    if (languages.empty()) return "No registered languages";
    return language_labels(languages) + " only";
}

template <class T>
std::string choices_compact_of(const T& value) {
    return json_records::to_compact(value);
}

}  // namespace

template <class T>
std::string word_of(const T& value) {
    std::string text = json_records::to_compact(value);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}
template std::string word_of<providers::ProviderId>(const providers::ProviderId&);
template std::string word_of<providers::InputLanguage>(const providers::InputLanguage&);

std::string cloud_provider_label(std::string_view provider) {
    if (provider == "openai") return "OpenAI";
    if (provider == "gemini") return "Gemini";
    if (provider == "grok") return "Grok";
    if (provider == "openrouter") return "OpenRouter";
    return "Cloud";
}

std::string language_labels(const std::vector<providers::InputLanguage>& languages) {
    std::vector<std::string> names;
    for (const auto language : languages) {
        switch (language) {
            case providers::InputLanguage::en: names.emplace_back("English"); break;
            case providers::InputLanguage::he: names.emplace_back("Hebrew"); break;
            case providers::InputLanguage::mixed: names.emplace_back("mixed speech"); break;
        }
    }
    if (names.empty()) return {};
    std::string out = names.front();
    for (std::size_t i = 1; i < names.size(); ++i) out += (i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

bool suits_languages(const desktop_settings::Settings& settings, const providers::ModelSelection& candidate) {
    auto options = settings.transcription;
    options.selection = candidate;
    return language::check_capabilities(options).has_value();
}

std::vector<providers::InputLanguage> registered_languages(const std::vector<language::ModelCapabilities>& models,
                                                           const providers::ModelSelection& selection) {
    const std::string wanted = choices_compact_of(selection);
    for (const auto& model : models)
        if (choices_compact_of(model.selection) == wanted) return model.input_languages;
    return {};
}

TrayChoices build_choices(const desktop_settings::SetupStatus& status, const language::Catalog& catalog) {
    TrayChoices out;
    const auto& settings = status.settings;
    const auto& current = settings.transcription;

    for (const auto& preset : catalog.presets) {
        TrayChoice choice;
        choice.id = word_of(preset.id);
        choice.label = choice.short_label = preset.label;
        choice.selected = choices_compact_of(preset.input_language) == choices_compact_of(current.input_language) &&
                          choices_compact_of(preset.output_language) == choices_compact_of(current.output_language);
        auto options = current;
        options.input_language = preset.input_language;
        options.output_language = preset.output_language;
        choice.enabled = language::check_capabilities(options).has_value();
        out.languages.push_back(std::move(choice));
    }

    if (const auto languages = registered_languages(catalog.models, current.selection); !languages.empty())
        out.language_note = current.selection.model + " transcribes " + language_labels(languages) + ".";

    for (const auto& model : status.models) {
        TrayChoice choice;
        choice.id = "local:" + model.id;
        choice.label = choice.short_label = model.display_name;
        choice.selected = model.selected;
        std::visit(
            [&](const auto& weights) {
                using W = std::decay_t<decltype(weights)>;
                if constexpr (std::is_same_v<W, desktop_settings::weights::NotInstalled>) choice.detail = "Not downloaded";
                else if constexpr (std::is_same_v<W, desktop_settings::weights::Downloading>) choice.detail = "Downloading";
                else if constexpr (std::is_same_v<W, desktop_settings::weights::Verifying>) choice.detail = "Verifying";
                else if constexpr (std::is_same_v<W, desktop_settings::weights::Failed>) choice.detail = "Download failed";
                else {
                    const providers::ModelSelection candidate{providers::ProviderId::local, model.id};
                    choice.enabled = suits_languages(settings, candidate);
                    if (!choice.enabled) choice.detail = choices_only_languages(registered_languages(catalog.models, candidate));
                }
            },
            model.weights);
        out.engines.push_back(std::move(choice));
    }

    for (const auto& provider : status.cloud) {
        const std::string id = word_of(provider.provider);
        const std::string name = cloud_provider_label(id);
        const bool keyed = choices_usable_key(provider.credential);
        for (const auto& model : provider.models) {
            TrayChoice choice;
            choice.id = id + ":" + model;
            choice.label = name + " \xC2\xB7 " + model;
            choice.short_label = model;
            const providers::ModelSelection candidate{provider.provider, model};
            if (!keyed) {
                choice.detail = "Needs a key";
            } else {
                choice.enabled = suits_languages(settings, candidate);
                if (!choice.enabled) choice.detail = choices_only_languages(registered_languages(catalog.models, candidate));
            }
            choice.selected = provider.selected && model == current.selection.model;
            out.engines.push_back(std::move(choice));
        }
        out.api_keys.push_back(TrayKeyChoice{id, name, keyed});
    }
    return out;
}

std::vector<TrayMicrophone> microphone_choices(const std::vector<MicrophoneEntry>& devices,
                                               const std::optional<std::string>& selected_id) {
    std::vector<TrayMicrophone> out;
    out.push_back(TrayMicrophone{"System default", std::nullopt, !selected_id.has_value()});
    bool found = false;
    for (const auto& device : devices) {
        const bool selected = selected_id && *selected_id == device.id;
        found = found || selected;
        out.push_back(TrayMicrophone{device.name, device.id, selected});
    }
    if (selected_id && !found) out.push_back(TrayMicrophone{*selected_id + " (unavailable)", *selected_id, true});
    return out;
}

}  // namespace shell::tray
