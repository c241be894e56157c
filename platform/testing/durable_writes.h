#pragma once
// Checks that a store's write was durable before it answered: with a StepLog alive around the
// write, `replaced_durably(log, target)` holds when the file now at `target` was flushed before it
// was renamed there and its folder was flushed after that rename. A write that drops either fsync,
// or flushes the folder before the rename, fails it.
#include "files_faults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// Records the flushes and renames of the whole process while it lives.
class StepLog {
public:
    StepLog() { files::testing::record_steps(); }
    ~StepLog() { files::testing::stop_recording_steps(); }
    StepLog(const StepLog&) = delete;
    StepLog& operator=(const StepLog&) = delete;

    std::vector<files::testing::StepRecord> steps() const { return files::testing::recorded_steps(); }
};

namespace detail {

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

inline std::optional<Identity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline bool is(const files::testing::StepRecord& record, files::testing::Step step, const Identity& what) {
    return record.step == step && record.device == what.device && record.inode == what.inode;
}

// The last rename that put the file now at `target` in place.
inline std::optional<std::size_t> rename_onto(const std::vector<files::testing::StepRecord>& steps,
                                              const std::filesystem::path& target) {
    const auto file = identity_of(target);
    if (!file) return std::nullopt;
    for (std::size_t i = steps.size(); i-- > 0;)
        if (is(steps[i], files::testing::Step::rename, *file)) return i;
    return std::nullopt;
}

inline std::string describe(const std::vector<files::testing::StepRecord>& steps) {
    std::string text;
    for (const auto& record : steps) {
        const char* word = record.step == files::testing::Step::file_flush     ? "flush file "
                           : record.step == files::testing::Step::folder_flush ? "flush folder "
                                                                               : "rename onto ";
        text += std::string("\n  ") + word + record.path.string();
    }
    return text.empty() ? "\n  (no flush or rename)" : text;
}

}  // namespace detail

inline ::testing::AssertionResult replaced_durably(const StepLog& log, const std::filesystem::path& target) {
    const auto steps = log.steps();
    const auto file = detail::identity_of(target);
    if (!file) return ::testing::AssertionFailure() << target << " is not there";
    const auto moved = detail::rename_onto(steps, target);
    if (!moved) return ::testing::AssertionFailure() << target << " was not renamed into place" << detail::describe(steps);
    bool flushed = false;
    for (std::size_t i = 0; i < *moved; ++i) flushed = flushed || detail::is(steps[i], files::testing::Step::file_flush, *file);
    if (!flushed)
        return ::testing::AssertionFailure() << target << " was not flushed before its rename" << detail::describe(steps);
    const auto folder = detail::identity_of(target.parent_path());
    bool folder_flushed = false;
    for (std::size_t i = *moved + 1; i < steps.size(); ++i)
        folder_flushed = folder_flushed || (folder && detail::is(steps[i], files::testing::Step::folder_flush, *folder));
    if (!folder_flushed)
        return ::testing::AssertionFailure() << target.parent_path() << " was not flushed after the rename onto "
                                             << target.filename() << detail::describe(steps);
    return ::testing::AssertionSuccess();
}

// Whether `folder` was flushed before the file now at `target` was put in place: the entry of a
// new folder is on the disk before a record inside it that relies on it.
inline ::testing::AssertionResult folder_flushed_before(const StepLog& log, const std::filesystem::path& folder,
                                                        const std::filesystem::path& target) {
    const auto steps = log.steps();
    const auto dir = detail::identity_of(folder);
    if (!dir) return ::testing::AssertionFailure() << folder << " is not there";
    const auto moved = detail::rename_onto(steps, target);
    if (!moved) return ::testing::AssertionFailure() << target << " was not renamed into place" << detail::describe(steps);
    for (std::size_t i = 0; i < *moved; ++i)
        if (detail::is(steps[i], files::testing::Step::folder_flush, *dir)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << folder << " was not flushed before " << target << " was written"
                                         << detail::describe(steps);
}

}  // namespace platform::testing
