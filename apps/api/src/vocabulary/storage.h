#pragma once
// The user's dictionary in vocabulary.json: where it lives, reading it (the older plain form
// too), identities for entries that have none, durable saves, the version tag handed out as
// `etag`, replacement only while the caller's tag still matches, and the GET and PUT routes of
// /api/v1/vocabulary. Everything that may write, and every write, holds the file's one-permit
// lock; file work runs on the blocking pool.
//
// A stored file whose content cannot be used (too large, not a dictionary, failing its limits or
// identities) is moved aside as `vocabulary.json.corrupt` under the lock, logged once, and the
// dictionary is empty from then on; it is never overwritten unseen. A file that cannot be read at
// all (permissions, I/O) answers storage unavailable and is left alone.
#include "api_error.h"
#include "http/router.h"
#include "limits/setting.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "vocabulary/records.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vocabulary {

inline constexpr std::string_view storage_unavailable_message =
    "Vocabulary storage is unavailable; previously saved settings were not intentionally removed.";

// storage_failed, retryable, no delay.
api::ApiError storage_unavailable_error();

}  // namespace vocabulary

namespace vocabulary::storage {

inline constexpr std::uint64_t body_limit_bytes = 262'144;
inline constexpr std::string_view log_target = "kasbon_tamble_api::vocabulary::storage";
inline constexpr std::string_view invalid_if_match_message = "Invalid If-Match header.";
inline constexpr std::string_view bad_body_message =
    "Expected a v1 vocabulary JSON envelope within the 256 KiB request limit.";
inline constexpr std::string_view changed_message = "The dictionary changed since it was loaded; nothing was saved.";
inline constexpr std::string_view relative_path_message =
    "Set TAMBLE_VOCABULARY_PATH to an absolute file path, or leave it unset.";

// The process-wide handle of vocabulary.json.
struct VocabularyFile {
    explicit VocabularyFile(api::Result<std::filesystem::path> location) : path(std::move(location)) {}

    // Resolved once; the configuration error when the location variables name no usable place.
    const api::Result<std::filesystem::path> path;
    rt::AsyncMutex lock;  // one permit: every read that may write, and every write
};

using VocabularyHandle = std::shared_ptr<VocabularyFile>;

// The one handle, made from the process environment on the first call. Never fails.
VocabularyHandle shared();

// First rule that applies: `TAMBLE_VOCABULARY_PATH` as it is; `TAMBLE_DATA_DIR`/vocabulary.json;
// kasbon-tamble/vocabulary.json in `XDG_DATA_HOME`, else in `HOME`/.local/share. A set but empty
// or relative variable of the first two, and no base folder at all, are configuration errors
// (storage_failed, not retryable): the working directory is never taken. An empty or relative
// `XDG_DATA_HOME` or `HOME` is passed over, as the XDG base-directory rules ask.
api::Result<std::filesystem::path> vocabulary_path(
    const limits::setting::Environment& env = limits::setting::process_environment());

// The document form first; failing that the plain form, converted. None when neither reads.
std::optional<VocabularyDocument> decode_document(std::string_view bytes);

// `"v1-` + the SHA-256 of the compact JSON in lowercase hex + `"`, the quotes included.
std::string version_tag(const VocabularyDocument& document);

// The stored document, unchanged: a missing file (or folder) is the empty document; any other
// read failure, and content that cannot be used, is storage unavailable. Takes no lock, writes
// nothing, assigns no identity.
rt::Task<api::Result<VocabularyDocument>> load(std::filesystem::path path);

// As `load`, for a caller holding the lock that goes on to save: content that cannot be used is
// moved aside (and logged) and the empty document answered. Storage unavailable when it cannot be
// moved.
rt::Task<api::Result<VocabularyDocument>> load_for_update(std::filesystem::path path);

// Writes the compact JSON durably (missing folders created) and announces the change. Takes no
// lock; its callers hold it. The durable-write failure (storage_failed, retryable) otherwise.
rt::Task<api::Result<void>> save(std::filesystem::path path, VocabularyDocument document);

// The current document with identities drawn for entries that had none and saved; when the drawn
// identities would push it over its limits, the document as loaded, unsaved. Takes the lock.
rt::Task<api::Result<VocabularyDocument>> read(VocabularyHandle file);

struct Saved {
    VocabularyDocument document;  // as stored, with the identities drawn for it
    std::string tag;
};
// The stored document no longer had the expected tag; nothing was written.
struct Changed {};
using Replacement = std::variant<Saved, Changed>;

// Validates `document`, then under the lock: with `expected_tag`, compares it byte for byte with
// the stored document's tag; draws missing identities, validates again and saves.
rt::Task<api::Result<Replacement>> replace(VocabularyHandle file, VocabularyDocument document,
                                           std::optional<std::string> expected_tag);

// GET /api/v1/vocabulary: 200 with `etag` and the document, 500 with the store's error.
rt::Task<http::Response> get_vocabulary(VocabularyHandle file, http::Request request);
// PUT /api/v1/vocabulary: 200, or 400/413/422/412/500 with the error; never `retry-after`.
rt::Task<http::Response> put_vocabulary(VocabularyHandle file, http::Request request);

// Both routes under a 256 KiB body limit, for the vocabulary slot of the API's router.
http::RouteTable router(VocabularyHandle file);

}  // namespace vocabulary::storage
