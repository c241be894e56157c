#pragma once
// The language catalogue: the three language presets the pages offer and, per speech model, the
// spoken languages it accepts and the languages it may translate into. The built-in document holds
// the cloud models; the local models come from the curated artifact manifest. Every settings
// document passes `check_capabilities` before it is used or stored.
#include "api_error.h"
#include "jobs/records.h"
#include "json_records/descriptor.h"
#include "providers/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace language {

struct Preset {
    providers::InputLanguage id = providers::InputLanguage::en;  // named after its input language
    std::string label;
    providers::InputLanguage input_language = providers::InputLanguage::en;
    providers::OutputLanguage output_language;
    std::string task;
    std::vector<providers::TextLanguage> language_hints;
    std::string description;

    bool operator==(const Preset&) const = default;
};

struct ModelCapabilities {
    providers::ModelSelection selection;
    std::vector<providers::InputLanguage> input_languages;
    std::vector<providers::TextLanguage> translation_targets;
    providers::ExecutionLocation execution_location = providers::ExecutionLocation::cloud;
    std::string language_control;  // how the model is held to the spoken language, for people

    bool operator==(const ModelCapabilities&) const = default;
};

struct Catalog {
    std::vector<Preset> presets;
    std::vector<ModelCapabilities> models;

    bool operator==(const Catalog&) const = default;
};

inline constexpr std::string_view no_capabilities_message = "The selected model has no registered language capabilities.";
inline constexpr std::string_view unsupported_input_message =
    "The selected model does not support this input language. ivrit-turbo supports Hebrew only.";
inline constexpr std::string_view unsupported_translation_message =
    "Translation is explicitly selected but is not supported by this adapter. Select preserved spoken language.";

// The built-in document, as the program carries it.
std::string_view built_in_catalog_text();

// The completed catalogue: the built-in presets and cloud records, then one record per manifest
// model in manifest order. Read once per process; a built-in text that does not read aborts.
const Catalog& validated_catalog();

// unsupported_capability (not retryable) when the selection has no record, the input language is
// not one of its languages, or a translation target is not one of its targets.
api::Result<void> check_capabilities(const jobs::TranscriptionOptions& options);

// The input languages of the local model `model` in the completed catalogue; empty when none.
std::vector<providers::InputLanguage> local_model_input_languages(std::string_view model);

}  // namespace language

namespace json_records {

template <>
inline constexpr auto record_fields<language::Preset> =
    record<language::Preset>("Preset", field("id", &language::Preset::id), field("label", &language::Preset::label),
                             field("input_language", &language::Preset::input_language),
                             field("output_language", &language::Preset::output_language),
                             field("task", &language::Preset::task),
                             field("language_hints", &language::Preset::language_hints),
                             field("description", &language::Preset::description))
        .lenient();

template <>
inline constexpr auto record_fields<language::ModelCapabilities> =
    record<language::ModelCapabilities>(
        "ModelCapabilities", field("selection", &language::ModelCapabilities::selection),
        field("input_languages", &language::ModelCapabilities::input_languages),
        field("translation_targets", &language::ModelCapabilities::translation_targets),
        field("execution_location", &language::ModelCapabilities::execution_location),
        field("language_control", &language::ModelCapabilities::language_control))
        .lenient();

template <>
inline constexpr auto record_fields<language::Catalog> =
    record<language::Catalog>("Catalog", field("presets", &language::Catalog::presets),
                              field("models", &language::Catalog::models))
        .lenient();

}  // namespace json_records
