#pragma once
// Test-only seams of platform::files: fault injection for platform::files::write_all, for failures
// a test cannot provoke on the real disk (a full disk where no small file system can be mounted),
// and a log of the flushes and renames that did happen, so that a test sees a write that reports
// success before its bytes and its folder entry are on the disk. Process-wide: a test that arms
// either disarms it before it ends. Production code never calls these.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform::files::testing {

// From now on, write_all accepts `budget` more bytes in total and then fails with `error`,
// leaving the bytes written before on disk, as a disk that fills up does.
void fail_writes_after(std::size_t budget, std::error_code error);
void stop_failing_writes();

enum class Step {
    file_flush,    // fsync of a file
    folder_flush,  // fsync_dir
    rename,        // rename; `path` is the new name
};

struct StepRecord {
    Step step = Step::file_flush;
    // The folder flushed, the rename's new name, or the name a flushed file had at that moment.
    std::filesystem::path path;
    // What was flushed or moved, so that a file is recognised under its later name.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Starts an empty log of every successful fsync, fsync_dir and rename, in the order they ended.
void record_steps();
std::vector<StepRecord> recorded_steps();
void stop_recording_steps();

}  // namespace platform::files::testing
