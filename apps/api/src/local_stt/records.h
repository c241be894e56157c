#pragma once
// The local speech engine's records: the speech worker's JSON answers (the health document, the
// plain text answer, strict: the text alone, and the timed segments of a verbose answer, both
// lenient), the registry of installed weights (models.json) with its pruning pass, the preview
// request, and the lookup of the built-in local models.
#include "base/uuid.h"
#include "desktop_settings/catalog.h"
#include "jobs/records.h"
#include "json_records/descriptor.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_stt {

struct Health {
    std::string status;
    std::optional<std::uint32_t> tamble_protocol;
    std::optional<bool> warm;
};

struct Output {
    std::string text;
};

struct Segment {
    std::string text;
    std::optional<double> start;  // seconds from the start of the window
};

struct Verbose {
    std::vector<Segment> segments;
};

// One model's verified weights as models.json records them.
struct InstalledWeights {
    std::string file_name;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::uint64_t verified_at_ms = 0;
    std::string origin;  // "download" or "import"
    bool operator==(const InstalledWeights&) const = default;
};

// models.json in the State folder.
struct Registry {
    std::uint32_t version = 0;
    std::map<std::string, InstalledWeights> models;  // ascending byte order of the id
    bool operator==(const Registry&) const = default;
};

// Takes out every entry that no longer matches its weights: a model the catalogue does not list
// (ids compared byte for byte), a file name or digest other than the catalogue's (letter case
// counts), or a file under `models_dir` that is missing, not a regular file (a folder, a link) or
// not of the size both the catalogue and the entry give. Nothing is written. Blocking: one lstat
// per entry that gets that far.
void prune_installed_weights(std::map<std::string, InstalledWeights>& models,
                             const std::vector<desktop_settings::catalog::ManagedModelEntry>& catalogue,
                             const std::filesystem::path& models_dir);

// The registry of `state_dir`/models.json, pruned against the catalogue and `models_dir`. A file
// that is missing, unreadable or does not read (one bad entry included) counts as empty. Blocking.
Registry load_registry(const std::filesystem::path& state_dir, const std::filesystem::path& models_dir,
                       const std::vector<desktop_settings::catalog::ManagedModelEntry>& catalogue);

// The built-in local models a latency trace may name, the bundled default first.
inline constexpr std::string_view builtin_model_ids[] = {"pocketsphinx-en-us", "whisper-tiny", "whisper-large-v3-turbo",
                                                         "ivrit-turbo"};

// The artifact manifest's record of the built-in model whose id is exactly `id` (no folding, no
// trimming), or nullptr. Allocates nothing once the manifest is read.
const desktop_settings::catalog::CatalogModel* builtin_model(std::string_view id);

}  // namespace local_stt

namespace local_stt::preview {

// The first part of a preview upload: which recording, transcribed how.
struct Request {
    base::Uuid recording_id;
    jobs::TranscriptionOptions options;
};

}  // namespace local_stt::preview

namespace json_records {

template <>
inline constexpr auto record_fields<local_stt::Health> =
    record<local_stt::Health>("Health", field("status", &local_stt::Health::status),
                              field("tamble_protocol", &local_stt::Health::tamble_protocol),
                              field("warm", &local_stt::Health::warm))
        .lenient();

template <>
inline constexpr auto record_fields<local_stt::Output> =
    record<local_stt::Output>("Output", field("text", &local_stt::Output::text));

template <>
inline constexpr auto record_fields<local_stt::Segment> =
    record<local_stt::Segment>("Segment", field("text", &local_stt::Segment::text),
                               defaulted("start", &local_stt::Segment::start))
        .lenient();

template <>
inline constexpr auto record_fields<local_stt::Verbose> =
    record<local_stt::Verbose>("Verbose", field("segments", &local_stt::Verbose::segments)).lenient();

template <>
inline constexpr auto record_fields<local_stt::InstalledWeights> =
    record<local_stt::InstalledWeights>("InstalledWeights", field("file_name", &local_stt::InstalledWeights::file_name),
                                        field("bytes", &local_stt::InstalledWeights::bytes),
                                        field("sha256", &local_stt::InstalledWeights::sha256),
                                        field("verified_at_ms", &local_stt::InstalledWeights::verified_at_ms),
                                        field("origin", &local_stt::InstalledWeights::origin))
        .lenient();

template <>
inline constexpr auto record_fields<local_stt::Registry> =
    record<local_stt::Registry>("Registry", field("version", &local_stt::Registry::version),
                                field("models", &local_stt::Registry::models))
        .lenient();

template <>
inline constexpr auto record_fields<local_stt::preview::Request> =
    record<local_stt::preview::Request>("Request", field("recording_id", &local_stt::preview::Request::recording_id),
                                        field("options", &local_stt::preview::Request::options));

}  // namespace json_records
