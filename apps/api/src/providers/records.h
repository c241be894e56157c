#pragma once
// The small values shared by transcription requests, providers and their results: which
// provider and model, the spoken and written languages, where recognition ran, and the
// transcript a provider returns.
#include "json_records/descriptor.h"

#include <cstdint>
#include <string>
#include <variant>

namespace providers {

enum class ProviderId : std::uint8_t { openai, gemini, grok, local, openrouter };

struct ModelSelection {
    ProviderId provider = ProviderId::openai;
    std::string model;  // the provider's own name; any text reads, the empty one included

    bool operator==(const ModelSelection&) const = default;
};

enum class InputLanguage : std::uint8_t { en, he, mixed };
enum class TextLanguage : std::uint8_t { en, he };

// Keep the spoken language, or give the text in `language`.
struct PreserveLanguage {
    bool operator==(const PreserveLanguage&) const = default;
};
struct TranslateLanguage {
    TextLanguage language = TextLanguage::en;

    bool operator==(const TranslateLanguage&) const = default;
};
using OutputLanguage = std::variant<PreserveLanguage, TranslateLanguage>;

enum class ExecutionLocation : std::uint8_t { cloud, self_hosted_server };

struct Transcript {
    std::string raw_text;  // as recognised, before any cleanup
    ModelSelection selection;
    ExecutionLocation execution_location = ExecutionLocation::cloud;
    InputLanguage input_language = InputLanguage::en;
    OutputLanguage output_language;

    bool operator==(const Transcript&) const = default;
};

}  // namespace providers

namespace json_records {

template <>
inline constexpr auto enum_words<providers::ProviderId> =
    words("ProviderId", {"openai", "gemini", "grok", "local", "openrouter"});

template <>
inline constexpr auto record_fields<providers::ModelSelection> =
    record<providers::ModelSelection>("ModelSelection", field("provider", &providers::ModelSelection::provider),
                                      field("model", &providers::ModelSelection::model));

template <>
inline constexpr auto enum_words<providers::InputLanguage> = words("InputLanguage", {"en", "he", "mixed"});
template <>
inline constexpr auto enum_words<providers::TextLanguage> = words("TextLanguage", {"en", "he"});

template <>
inline constexpr auto record_fields<providers::PreserveLanguage> =
    record<providers::PreserveLanguage>("variant OutputLanguage::Preserve");
template <>
inline constexpr auto record_fields<providers::TranslateLanguage> = record<providers::TranslateLanguage>(
    "variant OutputLanguage::Translate", field("language", &providers::TranslateLanguage::language));
template <>
inline constexpr auto tagged_enum<providers::OutputLanguage> =
    tagged<providers::OutputLanguage>("mode", "OutputLanguage", alternative<providers::PreserveLanguage>("preserve"),
                                      alternative<providers::TranslateLanguage>("translate"));

template <>
inline constexpr auto enum_words<providers::ExecutionLocation> =
    words("ExecutionLocation", {"cloud", "self_hosted_server"});

template <>
inline constexpr auto record_fields<providers::Transcript> = record<providers::Transcript>(
    "Transcript", field("raw_text", &providers::Transcript::raw_text),
    field("selection", &providers::Transcript::selection),
    field("execution_location", &providers::Transcript::execution_location),
    field("input_language", &providers::Transcript::input_language),
    field("output_language", &providers::Transcript::output_language));

}  // namespace json_records
