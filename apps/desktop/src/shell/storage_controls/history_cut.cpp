#include "shell/storage_controls/history_cut.h"

#include "platform/files.h"

#include <set>

namespace shell::storage_controls {
namespace {

namespace files = platform::files;

// The sub-folders of `dir` by name, links and other entries left out; a missing folder has none.
base::IoResult<std::vector<std::filesystem::path>> real_subfolders(const std::filesystem::path& dir) {
    auto entries = files::list_dir(dir);
    if (!entries) {
        if (entries.error() == std::errc::no_such_file_or_directory) return std::vector<std::filesystem::path>{};
        return base::fail(entries.error());
    }
    std::vector<std::filesystem::path> out;
    for (const auto& entry : *entries)
        if (entry.type == files::FileType::directory) out.push_back(dir / entry.name);
    return out;
}

base::IoResult<bool> holds_regular_file(const std::filesystem::path& path) {
    auto status = files::lstat(path);
    if (!status) {
        if (status.error() == std::errc::no_such_file_or_directory) return false;
        return base::fail(status.error());
    }
    return status->type == files::FileType::regular;
}

}  // namespace

CutSelection select_for_cut(const std::vector<HeldRecord>& records, std::uint64_t before_ms, const DecodeRecord& decode,
                            const std::function<void(std::string_view)>& log) {
    CutSelection selection;
    std::set<std::string> attempts;
    for (const auto& record : records) {
        auto decoded = decode(record);
        if (!decoded) {
            selection.undecodable.push_back(record.key);
            if (log) log("history record " + record.key + " kept: it could not be read (" + decoded.error() + ")");
            continue;
        }
        if (!*decoded || (*decoded)->recorded_at_ms >= before_ms) continue;
        selection.keys.push_back(record.key);
        if (attempts.insert((*decoded)->attempt_id).second) selection.attempt_ids.push_back((*decoded)->attempt_id);
    }
    return selection;
}

base::IoResult<std::vector<std::filesystem::path>> find_local_copies(const std::filesystem::path& copies_dir) {
    std::vector<std::filesystem::path> copies;
    auto first = real_subfolders(copies_dir);
    if (!first) return base::fail(first.error());
    for (const auto& outer : *first) {
        auto second = real_subfolders(outer);
        if (!second) return base::fail(second.error());
        for (const auto& copy : *second) {
            for (const char* name : {"history.json", "history.sqlite3"}) {
                auto found = holds_regular_file(copy / name);
                if (!found) return base::fail(found.error());
                if (*found) {
                    copies.push_back(copy / name);
                    break;
                }
            }
        }
    }
    return copies;
}

}  // namespace shell::storage_controls
