#pragma once
// The built-in local speech model catalogue: the curated artifact manifest (one record per model the
// user may install), the smoke evidence measured for those weights, and the managed model list the
// local speech engine works from. Each is parsed once per process from text built into the program.
#include "json_records/descriptor.h"
#include "providers/records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_settings::catalog {

struct CatalogModel {
    std::string id;  // used everywhere: settings selection, routes, the engine's registry
    std::string family;
    std::string display_name;
    std::string precision;
    std::string file_name;  // the weights file in the models folder
    std::string source_name;
    std::string revision;
    std::string source_url;
    std::uint64_t bytes = 0;
    std::string sha256;  // lowercase hex of the weights file
    std::string license;
    std::optional<std::string> attribution;  // left out of the written record when none
    std::string notes;
    std::vector<providers::InputLanguage> input_languages;
    std::string startup_language;
    std::string runtime;  // which worker runs the weights: "pocketsphinx", "whisper_cpp", "nemo_cpp"
    std::vector<std::string> backends;
    std::string qualification;

    bool operator==(const CatalogModel&) const = default;
};

struct SmokeTest {
    std::string sample;
    providers::InputLanguage language = providers::InputLanguage::en;
    std::string backend;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t word_errors = 0;
    std::uint64_t reference_words = 0;
    std::string receipt_sha256;

    bool operator==(const SmokeTest&) const = default;
};

struct ModelEvidence {
    std::string model_sha256;  // the weights that were tested
    std::string host;
    std::string date;
    std::string scope;
    std::vector<SmokeTest> tests;

    bool operator==(const ModelEvidence&) const = default;
};

using EvidenceSet = std::map<std::string, ModelEvidence>;  // by model id

// One catalogue entry as the model manager takes it; also the type of the local text models.
struct ManagedModelEntry {
    std::string id;
    std::string display_name;
    std::string file_name;
    std::string source_url;
    std::string source_name;
    std::string sha256;
    std::string license;
    std::string notes;
    std::string startup_language;
    std::uint64_t bytes = 0;

    bool operator==(const ManagedModelEntry&) const = default;
};

// The model this platform's speech worker runs, and the default local model of the settings.
inline constexpr std::string_view default_local_model = "pocketsphinx-en-us";
// The runtime of the worker this program ships; every other runtime has no worker here.
inline constexpr std::string_view shipped_runtime = "pocketsphinx";

// The built-in texts. A text that did not read would be a build defect: the readers abort the
// process naming it, so the unit tests read each one.
std::string_view artifact_manifest_text();
std::string_view smoke_evidence_text();

// Parsed on first use, shared read-only afterwards.
const std::vector<CatalogModel>& artifact_manifest();
const EvidenceSet& smoke_evidence();
const std::vector<ManagedModelEntry>& managed_models();

// The first manifest record whose id equals `id` byte for byte.
const CatalogModel* find_model(std::string_view id);
// The evidence of `id`, only when it was measured on weights with the digest `sha256`.
std::optional<ModelEvidence> evidence_for(const EvidenceSet& evidence, std::string_view id, std::string_view sha256);

// Why a manifest model cannot run on this computer, when its runtime has no worker here.
std::optional<std::string> compatibility_issue(const CatalogModel& model);

}  // namespace desktop_settings::catalog

namespace json_records {

template <>
inline constexpr auto record_fields<desktop_settings::catalog::CatalogModel> =
    record<desktop_settings::catalog::CatalogModel>(
        "CatalogModel", field("id", &desktop_settings::catalog::CatalogModel::id),
        field("family", &desktop_settings::catalog::CatalogModel::family),
        field("display_name", &desktop_settings::catalog::CatalogModel::display_name),
        field("precision", &desktop_settings::catalog::CatalogModel::precision),
        field("file_name", &desktop_settings::catalog::CatalogModel::file_name),
        field("source_name", &desktop_settings::catalog::CatalogModel::source_name),
        field("revision", &desktop_settings::catalog::CatalogModel::revision),
        field("source_url", &desktop_settings::catalog::CatalogModel::source_url),
        field("bytes", &desktop_settings::catalog::CatalogModel::bytes),
        field("sha256", &desktop_settings::catalog::CatalogModel::sha256),
        field("license", &desktop_settings::catalog::CatalogModel::license),
        defaulted("attribution", &desktop_settings::catalog::CatalogModel::attribution).omit_none(),
        field("notes", &desktop_settings::catalog::CatalogModel::notes),
        field("input_languages", &desktop_settings::catalog::CatalogModel::input_languages),
        field("startup_language", &desktop_settings::catalog::CatalogModel::startup_language),
        field("runtime", &desktop_settings::catalog::CatalogModel::runtime),
        field("backends", &desktop_settings::catalog::CatalogModel::backends),
        field("qualification", &desktop_settings::catalog::CatalogModel::qualification))
        .lenient();

template <>
inline constexpr auto record_fields<desktop_settings::catalog::SmokeTest> =
    record<desktop_settings::catalog::SmokeTest>(
        "SmokeTest", field("sample", &desktop_settings::catalog::SmokeTest::sample),
        field("language", &desktop_settings::catalog::SmokeTest::language),
        field("backend", &desktop_settings::catalog::SmokeTest::backend),
        field("elapsed_ms", &desktop_settings::catalog::SmokeTest::elapsed_ms),
        field("word_errors", &desktop_settings::catalog::SmokeTest::word_errors),
        field("reference_words", &desktop_settings::catalog::SmokeTest::reference_words),
        field("receipt_sha256", &desktop_settings::catalog::SmokeTest::receipt_sha256))
        .lenient();

template <>
inline constexpr auto record_fields<desktop_settings::catalog::ModelEvidence> =
    record<desktop_settings::catalog::ModelEvidence>(
        "ModelEvidence", field("model_sha256", &desktop_settings::catalog::ModelEvidence::model_sha256),
        field("host", &desktop_settings::catalog::ModelEvidence::host),
        field("date", &desktop_settings::catalog::ModelEvidence::date),
        field("scope", &desktop_settings::catalog::ModelEvidence::scope),
        field("tests", &desktop_settings::catalog::ModelEvidence::tests))
        .lenient();

}  // namespace json_records
