#pragma once
// JSON files of the desktop replaced in one step: the record is encoded in memory, written to a
// fresh temporary file beside the target, flushed, renamed over it, and the folder flushed.
#include "base/result.h"
#include "json_records/records.h"
#include "shell/atomic_file.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace storage {

inline constexpr std::string_view atomic_json_failed_message = "Recording storage failed; saved audio is retained.";

// The absolute form of `path`, the form handed to the rename; an empty path fails.
base::Expected<std::filesystem::path, std::string> extended_length_path(const std::filesystem::path& path);

// Writes the record's compact JSON to `target`; the target keeps its old content on any failure.
template <class T>
base::Expected<void, std::string> write_json_atomic(const std::filesystem::path& target, const T& record) {
    auto absolute = extended_length_path(target);
    if (!absolute) return base::fail(std::move(absolute.error()));
    if (!shell::write_file_atomic(*absolute, json_records::to_compact(record)))
        return base::fail(std::string(atomic_json_failed_message));
    return {};
}

}  // namespace storage
