#include "language/catalog.h"

#include "desktop_settings/catalog.h"
#include "json_records/records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace language {
namespace {

// The local records at the end stand for the manifest and are always replaced by it.
constexpr std::string_view catalog_text = R"json({
 "presets": [
  {"id": "en", "label": "English", "input_language": "en", "output_language": {"mode": "preserve"},
   "task": "transcribe", "language_hints": ["en"],
   "description": "Transcribe accented English in English. Keep names and spelling as spoken."},
  {"id": "he", "label": "עברית · Hebrew", "input_language": "he", "output_language": {"mode": "preserve"},
   "task": "transcribe", "language_hints": ["he"],
   "description": "Transcribe Hebrew in Hebrew. English within speech needs the mixed preset."},
  {"id": "mixed", "label": "עברית + English", "input_language": "mixed", "output_language": {"mode": "preserve"},
   "task": "transcribe", "language_hints": ["he", "en"],
   "description": "Preserve each spoken language, including switches inside a sentence. Do not translate."}
 ],
 "models": [
  {"selection": {"provider": "openai", "model": "gpt-transcribe"}, "input_languages": ["en", "he", "mixed"],
   "translation_targets": [], "execution_location": "cloud",
   "language_control": "Language list; both Hebrew and English for mixed speech."},
  {"selection": {"provider": "openai", "model": "gpt-4o-transcribe"}, "input_languages": ["en", "he", "mixed"],
   "translation_targets": [], "execution_location": "cloud",
   "language_control": "Single language hint; mixed speech uses automatic detection and a preservation prompt."},
  {"selection": {"provider": "openai", "model": "gpt-4o-mini-transcribe"}, "input_languages": ["en", "he", "mixed"],
   "translation_targets": [], "execution_location": "cloud",
   "language_control": "Single language hint; mixed speech uses automatic detection and a preservation prompt."},
  {"selection": {"provider": "openai", "model": "whisper-1"}, "input_languages": ["en", "he", "mixed"],
   "translation_targets": [], "execution_location": "cloud",
   "language_control": "Single language hint; mixed speech uses automatic detection and a preservation prompt."},
  {"selection": {"provider": "gemini", "model": "gemini-3.8-flash"}, "input_languages": ["en", "he", "mixed"],
   "translation_targets": [], "execution_location": "cloud",
   "language_control": "Transcription and language preservation instructions; accuracy requires audio evaluation."},
  {"selection": {"provider": "grok", "model": "grok-voice-transcribe-2.0"}, "input_languages": ["en"],
   "translation_targets": [], "execution_location": "cloud",
   "language_control": "English formatting hint with format=true. xAI's published language list has no Hebrew, so Velloran Sorvane registers English only."},
  {"selection": {"provider": "local", "model": "ivrit-turbo"}, "input_languages": ["he"],
   "translation_targets": [], "execution_location": "self_hosted_server",
   "language_control": "Hebrew fine-tune with a fixed Hebrew language hint."},
  {"selection": {"provider": "local", "model": "whisper-large-v3-turbo"}, "input_languages": ["en", "he", "mixed"],
   "translation_targets": [], "execution_location": "self_hosted_server",
   "language_control": "Automatic language detection with a preservation prompt."},
  {"selection": {"provider": "local", "model": "whisper-tiny"}, "input_languages": ["en", "he", "mixed"],
   "translation_targets": [], "execution_location": "self_hosted_server",
   "language_control": "Automatic language detection with a preservation prompt."}
 ]
}
)json";

Catalog complete_catalog() {
    auto parsed = json_records::read_text<Catalog>(catalog_text);
    if (!parsed) {
        std::fprintf(stderr, "validated language catalog: %s\n", json_records::full_message(parsed.error()).c_str());
        std::abort();
    }
    Catalog catalog = std::move(*parsed);
    std::erase_if(catalog.models, [](const ModelCapabilities& record) {
        return record.selection.provider == providers::ProviderId::local;
    });
    for (const auto& model : desktop_settings::catalog::artifact_manifest()) {
        catalog.models.push_back(ModelCapabilities{
            providers::ModelSelection{providers::ProviderId::local, model.id},
            model.input_languages,
            {},
            providers::ExecutionLocation::self_hosted_server,
            model.notes,
        });
    }
    return catalog;
}

api::ApiError unsupported(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::unsupported_capability, std::string(message), false);
}

template <class T>
bool contains(const std::vector<T>& values, const T& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

std::string_view built_in_catalog_text() { return catalog_text; }

const Catalog& validated_catalog() {
    static const Catalog catalog = complete_catalog();
    return catalog;
}

api::Result<void> check_capabilities(const jobs::TranscriptionOptions& options) {
    const auto& models = validated_catalog().models;
    const auto record = std::find_if(models.begin(), models.end(), [&](const ModelCapabilities& candidate) {
        return candidate.selection == options.selection;
    });
    if (record == models.end()) return base::fail(unsupported(no_capabilities_message));
    if (!contains(record->input_languages, options.input_language))
        return base::fail(unsupported(unsupported_input_message));
    if (const auto* translate = std::get_if<providers::TranslateLanguage>(&options.output_language))
        if (!contains(record->translation_targets, translate->language))
            return base::fail(unsupported(unsupported_translation_message));
    return {};
}

std::vector<providers::InputLanguage> local_model_input_languages(std::string_view model) {
    for (const auto& record : validated_catalog().models)
        if (record.selection.provider == providers::ProviderId::local && record.selection.model == model)
            return record.input_languages;
    return {};
}

}  // namespace language
