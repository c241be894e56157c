#include "vocabulary/learning.h"

#include "jobs/neighbours.h"
#include "json_records/records.h"
#include "lib/words.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"
#include "vocabulary/unicode.h"

#include <system_error>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vocabulary {

std::string suggestion_key(const Suggestion& suggestion) {
    if (const auto* term = std::get_if<TermSuggestion>(&suggestion)) return "term:" + learning::normalize(term->text);
    const auto& pair = std::get<MishearingSuggestion>(suggestion);
    return "mishearing:" + learning::normalize(pair.heard) + "\u2192" + learning::normalize(pair.meant);
}

}  // namespace vocabulary

namespace vocabulary::learning {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto ch = unicode::next_char(text, at);
        if ((ch.code >= 0 && ch.code <= 0x1F) || (ch.code >= 0x7F && ch.code <= 0x9F)) return true;
        at = ch.end;
    }
    return false;
}

bool usable_side(std::string_view text) {
    return text.size() <= max_side_bytes && !unicode::trim_white_space(text).empty() && !has_control_character(text);
}

struct StoredLearning {
    enum class Kind { document, unreadable } kind = Kind::unreadable;
    Learning document;
};

// Blocking: the document, the empty one for a missing file, and the empty one after moving aside
// a file that does not read as a learning document.
StoredLearning look_at_file(const fs::path& path) {
    try {
        auto bytes = files::read_file(path);
        if (!bytes) {
            if (bytes.error() == std::errc::no_such_file_or_directory) return {StoredLearning::Kind::document, {}};
            return {};
        }
        auto document = json_records::read_bytes<Learning>(*bytes);
        if (document) return {StoredLearning::Kind::document, std::move(*document)};
        if (!recordings::disk::set_aside_corrupt(path)) return {};
        std::string message = "Set aside unreadable learned vocabulary ";
        message += path.filename().string();
        message += " as .corrupt (";
        message += document.error().message;
        message += "); learning starts empty.";
        jobs::log_to_stderr(jobs::LogLevel::warning, log_target, message);
        return {StoredLearning::Kind::document, {}};
    } catch (...) {
        return {};
    }
}

}  // namespace

LearningHandle make_file(fs::path path) { return std::make_shared<LearningFile>(std::move(path)); }

api::Result<fs::path> store_path(const api::Result<fs::path>& vocabulary_path) {
    if (!vocabulary_path) return base::fail(vocabulary_path.error());
    fs::path path = *vocabulary_path;
    path.replace_filename(file_name);
    return path;
}

LearningHandle shared() {
    static const LearningHandle file = std::make_shared<LearningFile>(store_path(storage::shared()->path));
    return file;
}

api::ApiError unavailable_error() {
    return api::ApiError::make(api::ErrorCode::storage_failed, std::string(unavailable_message), true);
}

std::string normalize(std::string_view text) {
    std::string joined;
    std::size_t at = 0;
    while (at < text.size()) {
        // Skip white space, then take one piece up to the next white space.
        auto ch = unicode::next_char(text, at);
        if (unicode::is_white_space(ch.code)) {
            at = ch.end;
            continue;
        }
        const std::size_t start = at;
        while (at < text.size()) {
            ch = unicode::next_char(text, at);
            if (unicode::is_white_space(ch.code)) break;
            at = ch.end;
        }
        if (!joined.empty()) joined += ' ';
        joined.append(text.substr(start, at - start));
    }
    return lib::words::lowercase(joined);
}

api::Result<void> validate(const Learning& learning) {
    const auto refused = [] {
        return base::fail(api::ApiError::make(api::ErrorCode::invalid_request, std::string(invalid_message), false));
    };
    for (const auto& m : learning.mishearings) {
        if (!usable_side(m.heard) || !usable_side(m.meant) || (m.when && !usable_side(*m.when))) return refused();
        if (normalize(m.heard) == normalize(m.meant)) return refused();
    }
    if (learning.mishearings.size() > max_mishearings) return refused();
    if (learning.declined.size() > max_declined) return refused();
    for (const auto& key : learning.declined)
        if (key.size() > max_declined_key_bytes) return refused();
    return {};
}

rt::Task<api::Result<Learning>> load(const LearningFile& file) {
    if (!file.path) co_return base::fail(file.path.error());
    auto look = [path = *file.path] { return look_at_file(path); };
    try {
        StoredLearning stored = co_await rt::blocking(std::move(look));
        if (stored.kind != StoredLearning::Kind::document) co_return base::fail(unavailable_error());
        co_return std::move(stored.document);
    } catch (...) {
        co_return base::fail(unavailable_error());
    }
}

rt::Task<api::Result<void>> save(const LearningFile& file, const Learning& learning) {
    if (!file.path) co_return base::fail(file.path.error());
    const fs::path path = *file.path;
    if (path.has_parent_path() && !path.parent_path().empty()) {
        auto made = co_await recordings::disk::create_dir_all(path.parent_path());
        if (!made) co_return base::fail(std::move(made.error()));
    }
    co_return co_await recordings::disk::write_json_atomic(path, learning);
}

rt::Task<api::Result<Learning>> read_learning(LearningHandle file) {
    auto guard = co_await file->lock.lock();
    co_return co_await load(*file);
}

rt::Task<std::vector<Mishearing>> read_document(LearningHandle file) {
    auto learning = co_await read_learning(std::move(file));
    if (!learning) co_return std::vector<Mishearing>{};
    co_return std::move(learning->mishearings);
}

}  // namespace vocabulary::learning
