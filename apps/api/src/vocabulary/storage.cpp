#include "vocabulary/storage.h"

#include "base/digest.h"
#include "desktop_settings/paths.h"
#include "jobs/neighbours.h"
#include "json_records/records.h"
#include "lib/data_changes.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"

#include <string>
#include <system_error>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vocabulary {

api::ApiError storage_unavailable_error() {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(storage_unavailable_message), true);
}

}  // namespace vocabulary

namespace vocabulary::storage {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

api::ApiError location_error(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(message), false);
}

// A base folder the XDG rules accept: set, not empty, absolute.
std::optional<fs::path> absolute_variable(const limits::setting::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
    return fs::path(*value);
}

// What a look at the stored file found.
struct StoredFile {
    enum class Kind { document, unusable_content, unreadable } kind = Kind::unreadable;
    VocabularyDocument document;
    std::string why;  // for unusable content: what is wrong with it
};

StoredFile look_at_file(const fs::path& path) {
    try {
        // A file far over the bound is not read into memory at all.
        std::error_code size_error;
        const auto size = fs::file_size(path, size_error);
        if (!size_error && size > max_compact_bytes)
            return {StoredFile::Kind::unusable_content, {}, "larger than 262144 bytes"};
        auto bytes = files::read_file(path);
        if (!bytes) {
            if (bytes.error() == std::errc::no_such_file_or_directory) return {StoredFile::Kind::document, {}, {}};
            return {StoredFile::Kind::unreadable, {}, {}};
        }
        if (bytes->size() > max_compact_bytes)
            return {StoredFile::Kind::unusable_content, {}, "larger than 262144 bytes"};
        auto document = decode_document(*bytes);
        if (!document) return {StoredFile::Kind::unusable_content, {}, "not a vocabulary document"};
        if (auto valid = document->validate_identities(); !valid)
            return {StoredFile::Kind::unusable_content, {}, valid.error().message};
        return {StoredFile::Kind::document, std::move(*document), {}};
    } catch (...) {
        return {StoredFile::Kind::unreadable, {}, {}};
    }
}

api::Result<VocabularyDocument> stored_document(StoredFile stored) {
    if (stored.kind != StoredFile::Kind::document) return base::fail(storage_unavailable_error());
    return std::move(stored.document);
}

}  // namespace

VocabularyHandle shared() {
    static const VocabularyHandle file = std::make_shared<VocabularyFile>(vocabulary_path());
    return file;
}

api::Result<fs::path> vocabulary_path(const limits::setting::Environment& env) {
    if (auto explicit_path = env.get("TAMBLE_VOCABULARY_PATH")) {
        if (explicit_path->empty() || !fs::path(*explicit_path).is_absolute())
            return base::fail(location_error(relative_path_message));
        return fs::path(*explicit_path);
    }
    if (auto data_dir = env.get("TAMBLE_DATA_DIR")) {
        if (data_dir->empty() || !fs::path(*data_dir).is_absolute())
            return base::fail(location_error(desktop_settings::no_data_dir_message));
        return fs::path(*data_dir) / "vocabulary.json";
    }
    std::optional<fs::path> base = absolute_variable(env, "XDG_DATA_HOME");
    if (!base) {
        if (auto home = absolute_variable(env, "HOME")) base = *home / ".local" / "share";
    }
    if (!base) return base::fail(location_error(desktop_settings::no_data_dir_message));
    return *base / "kasbon-tamble" / "vocabulary.json";
}

std::optional<VocabularyDocument> decode_document(std::string_view bytes) {
    if (auto document = json_records::read_bytes<VocabularyDocument>(bytes)) return std::move(*document);
    if (auto plain = json_records::read_bytes<Vocabulary>(bytes)) return VocabularyDocument::from_plain(*plain);
    return std::nullopt;
}

std::string version_tag(const VocabularyDocument& document) {
    std::string tag = "\"v1-";
    tag += base::sha256_bytes(json_records::to_compact(document));
    tag += '"';
    return tag;
}

rt::Task<api::Result<VocabularyDocument>> load(fs::path path) {
    auto look = [path = std::move(path)] { return look_at_file(path); };
    try {
        StoredFile stored = co_await rt::blocking(std::move(look));
        co_return stored_document(std::move(stored));
    } catch (...) {
        co_return base::fail(storage_unavailable_error());
    }
}

rt::Task<api::Result<VocabularyDocument>> load_for_update(fs::path path) {
    auto look = [path = std::move(path)]() -> StoredFile {
        StoredFile stored = look_at_file(path);
        if (stored.kind != StoredFile::Kind::unusable_content) return stored;
        // Only a file really moved is logged, so each bad file is reported once.
        if (!recordings::disk::set_aside_corrupt(path)) return {StoredFile::Kind::unreadable, {}, {}};
        std::string message = "Set aside unusable dictionary file ";
        message += path.filename().string();
        message += " as .corrupt (";
        message += stored.why;
        message += "); the dictionary starts empty.";
        jobs::log_to_stderr(jobs::LogLevel::warning, log_target, message);
        return {StoredFile::Kind::document, {}, {}};
    };
    try {
        StoredFile stored = co_await rt::blocking(std::move(look));
        co_return stored_document(std::move(stored));
    } catch (...) {
        co_return base::fail(storage_unavailable_error());
    }
}

rt::Task<api::Result<void>> save(fs::path path, VocabularyDocument document) {
    std::string bytes;
    try {
        bytes = json_records::to_compact(document);
    } catch (...) {
        co_return base::fail(recordings::disk::storage_failed(std::make_error_code(std::errc::not_enough_memory)));
    }
    auto write = [path = std::move(path), bytes = std::move(bytes)]() -> base::IoResult<void> {
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        if (auto made = files::mkdirs(folder); !made) return made;
        return recordings::disk::replace_file(path, bytes);
    };
    auto written = co_await rt::blocking_io(std::move(write));
    if (!written) co_return base::fail(recordings::disk::storage_failed(written.error()));
    lib::notify_data_changed();
    co_return api::Result<void>{};
}

rt::Task<api::Result<VocabularyDocument>> read(VocabularyHandle file) {
    if (!file->path) co_return base::fail(file->path.error());
    auto guard = co_await file->lock.lock();
    auto loaded = co_await load_for_update(*file->path);
    if (!loaded) co_return base::fail(std::move(loaded.error()));
    VocabularyDocument with_ids = *loaded;
    if (!assign_missing_ids(with_ids)) co_return std::move(*loaded);
    // The drawn identities may push a document that fitted over its size bound: answer it as it
    // is stored, without identities, rather than fail or store what cannot be read back.
    if (!with_ids.validate_identities()) co_return std::move(*loaded);
    auto saved = co_await save(*file->path, with_ids);
    if (!saved) co_return base::fail(std::move(saved.error()));
    co_return with_ids;
}

rt::Task<api::Result<Replacement>> replace(VocabularyHandle file, VocabularyDocument document,
                                           std::optional<std::string> expected_tag) {
    if (auto valid = document.validate_identities(); !valid) co_return base::fail(std::move(valid.error()));
    if (!file->path) co_return base::fail(file->path.error());
    auto guard = co_await file->lock.lock();
    // Even an unconditional replacement looks at the stored file first, so unusable content is
    // moved aside instead of overwritten unseen; a file it cannot read is still overwritten.
    auto current = co_await load_for_update(*file->path);
    if (expected_tag) {
        if (!current) co_return base::fail(std::move(current.error()));
        if (version_tag(*current) != *expected_tag) co_return Replacement{Changed{}};
    }
    assign_missing_ids(document);
    if (auto valid = document.validate_identities(); !valid) co_return base::fail(std::move(valid.error()));
    auto saved = co_await save(*file->path, document);
    if (!saved) co_return base::fail(std::move(saved.error()));
    std::string tag = version_tag(document);
    co_return Replacement{Saved{std::move(document), std::move(tag)}};
}

}  // namespace vocabulary::storage
