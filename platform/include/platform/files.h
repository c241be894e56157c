#pragma once
// Synchronous file operations on POSIX descriptors. Every call may wait on the disk, so callers
// on an executor run them on the blocking pool. Every descriptor is opened O_CLOEXEC so that
// worker processes never inherit files or locks. Failures are the errno-backed error code.
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

// An owned open descriptor; closed when the object goes.
class File {
public:
    File() = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() noexcept;
    // Closes now and reports what close(2) says; the descriptor is gone either way.
    base::IoResult<void> close();

private:
    int fd_ = -1;
};

enum class FileType { regular, directory, symlink, other };

struct Status {
    FileType type = FileType::other;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // permission bits only
    std::uint32_t uid = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::chrono::system_clock::time_point modified;
};

struct DirEntry {
    std::string name;
    FileType type = FileType::other;  // of the entry itself, links not followed
};

// Creates `dir` and its missing ancestors with mode 0700. A folder that exists already, or that
// someone else creates meanwhile, is success, and so is an empty path; a component that is not a
// folder fails with ENOTDIR. Components created before a failure stay.
base::IoResult<void> mkdirs(const std::filesystem::path& dir);

// Write-only, created with mode 0600 when missing, emptied when present.
base::IoResult<File> open_write(const std::filesystem::path& path);
// Write-only, created with mode 0600; fails with EEXIST when the name is taken.
base::IoResult<File> create_exclusive(const std::filesystem::path& path);
base::IoResult<File> open_read(const std::filesystem::path& path);

// Writes every byte, retrying short writes; a write that accepts no byte is EIO.
base::IoResult<void> write_all(const File& file, std::string_view bytes);
base::IoResult<void> fsync(const File& file);
// Reads from the current position to the end of file; the buffer is sized from fstat and grows
// when the file grew meanwhile.
base::IoResult<std::string> read_all(const File& file);
base::IoResult<std::string> read_file(const std::filesystem::path& path);

struct FileDigest {
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
};
// The SHA-256 of what is read from the current position to the end of file, in blocks of 1 MiB.
base::IoResult<FileDigest> sha256_to_end(const File& file);

// rename(2): replaces an existing target in one step; both names on one file system.
base::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Puts `bytes` at `target` through `temporary` (a new name in the target's folder): create it
// exclusively, write, flush, close and rename, in this order. Any failure stops the sequence where
// it stands and removes the temporary, so the target changes only by the rename. The folder's
// entry is not flushed: the caller does that with fsync_dir.
base::IoResult<void> place_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                std::string_view bytes);
// Makes the folder's entries (a rename into it, a new file) durable.
base::IoResult<void> fsync_dir(const std::filesystem::path& dir);
// A second name for `from`; fails with EEXIST when `to` is taken.
base::IoResult<void> link(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the content of `from` into `to` (created 0600 or emptied); returns the bytes copied.
base::IoResult<std::uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to);

// The entry itself: a symbolic link is described, not followed.
base::IoResult<Status> lstat(const std::filesystem::path& path);
// Whether the name leads to something (links followed); a missing entry or a missing folder on
// the way is false, any other failure an error.
base::IoResult<bool> exists(const std::filesystem::path& path);
// Entries of a folder except "." and "..", sorted by name.
base::IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// A folder opened for looking up its entries by name (entry_time); O_RDONLY | O_DIRECTORY.
base::IoResult<File> open_dir(const std::filesystem::path& dir);
struct EntryTime {
    FileType type = FileType::other;
    std::chrono::system_clock::time_point modified;
};
// The type and last modification of the entry `name` of the open folder, and nothing else asked
// of the file system: a symbolic link is described, not followed. One lookup of one name, so a
// pass over many entries of one folder pays no walk of the folder's own path per entry.
base::IoResult<EntryTime> entry_time(const File& dir, const std::string& name);
// Removes `path` and, for a folder, everything below it. Symbolic links are removed, never
// followed, at every level, so nothing outside the tree is touched. A missing path is success.
base::IoResult<void> remove_tree(const std::filesystem::path& path);

// Bytes available to this user on the file system holding `path` (f_bavail * f_frsize).
base::IoResult<std::uint64_t> free_bytes(const std::filesystem::path& path);

// An exclusive lock on a lock file, held while the object lives (flock on its own descriptor, so
// a second holder in this process is refused as well).
class ExclusiveLock {
public:
    ExclusiveLock() = default;
    ExclusiveLock(ExclusiveLock&&) noexcept = default;
    ExclusiveLock& operator=(ExclusiveLock&&) noexcept = default;

    const std::filesystem::path& path() const { return path_; }
    bool is_held() const { return file_.is_open(); }
    // The lock counts only while its path still names the locked file: ESTALE when the file was
    // replaced or removed since, any other stat failure as itself.
    base::IoResult<void> verify() const;

private:
    friend base::IoResult<ExclusiveLock> try_lock_exclusive(const std::filesystem::path& path);
    ExclusiveLock(File file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

    File file_;
    std::filesystem::path path_;
};

// Opens (creating with 0600) and locks `path` without waiting. Another holder gives EWOULDBLOCK.
// A lock file replaced or removed while it was being locked is tried again a few times.
base::IoResult<ExclusiveLock> try_lock_exclusive(const std::filesystem::path& path);

}  // namespace platform::files
