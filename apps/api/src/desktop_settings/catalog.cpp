#include "desktop_settings/catalog.h"

#include "json_records/records.h"

#include <cstdio>
#include <cstdlib>

namespace desktop_settings::catalog {
namespace {

// The built-in texts are part of the program: a reading error is a build defect, never a runtime case.
template <class T>
T read_built_in(std::string_view text, const char* what) {
    auto value = json_records::read_text<T>(text);
    if (!value) {
        std::fprintf(stderr, "%s: %s\n", what, json_records::full_message(value.error()).c_str());
        std::abort();
    }
    return std::move(*value);
}

ManagedModelEntry managed_entry(const CatalogModel& model) {
    return ManagedModelEntry{model.id,     model.display_name, model.file_name, model.source_url,
                             model.source_name, model.sha256,  model.license,   model.notes,
                             model.startup_language, model.bytes};
}

}  // namespace

const std::vector<CatalogModel>& artifact_manifest() {
    static const auto manifest =
        read_built_in<std::vector<CatalogModel>>(artifact_manifest_text(), "validated curated artifact manifest");
    return manifest;
}

const EvidenceSet& smoke_evidence() {
    static const auto evidence = read_built_in<EvidenceSet>(smoke_evidence_text(), "validated model smoke evidence");
    return evidence;
}

const std::vector<ManagedModelEntry>& managed_models() {
    static const auto models = [] {
        std::vector<ManagedModelEntry> out;
        out.reserve(artifact_manifest().size());
        for (const auto& model : artifact_manifest()) out.push_back(managed_entry(model));
        return out;
    }();
    return models;
}

const CatalogModel* find_model(std::string_view id) {
    for (const auto& model : artifact_manifest())
        if (model.id == id) return &model;
    return nullptr;
}

std::optional<ModelEvidence> evidence_for(const EvidenceSet& evidence, std::string_view id, std::string_view sha256) {
    const auto found = evidence.find(std::string(id));
    if (found == evidence.end() || found->second.model_sha256 != sha256) return std::nullopt;
    return found->second;
}

std::optional<std::string> compatibility_issue(const CatalogModel& model) {
    if (model.runtime == shipped_runtime) return std::nullopt;
    // The same sentence shape for every runtime this build carries no worker for.
    const std::string engine = model.runtime == "nemo_cpp" ? "Parakeet" : "Whisper";
    return engine + " is not included in the Linux app. Choose the Pocketsphinx English model on this computer.";
}

}  // namespace desktop_settings::catalog
