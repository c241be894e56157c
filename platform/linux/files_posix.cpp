#include "platform/files.h"

#include "base/digest.h"

#include "../testing/files_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <span>

namespace platform::files {
namespace {

constexpr mode_t file_mode = 0600;
constexpr mode_t dir_mode = 0700;

tl::unexpected<std::error_code> os_error() { return base::fail(base::last_os_error()); }
tl::unexpected<std::error_code> error_of(int code) { return base::fail(std::error_code(code, std::generic_category())); }

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

FileType type_of_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return FileType::regular;
        case DT_DIR: return FileType::directory;
        case DT_LNK: return FileType::symlink;
        default: return FileType::other;
    }
}

Status status_of(const struct stat& st) {
    Status out;
    out.type = type_of(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.uid = st.st_uid;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return out;
}

base::IoResult<File> open_with(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return File(fd);
        if (errno != EINTR) return os_error();
    }
}

// Test-only write faults (files_faults.h). The flag keeps the normal path to one relaxed load.
struct WriteFault {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::size_t budget = 0;
    std::error_code error;
};

WriteFault& write_fault() {
    static WriteFault fault;
    return fault;
}

// Test-only log of flushes and renames (files_faults.h), off unless a test turns it on.
struct StepLog {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::vector<testing::StepRecord> steps;
};

StepLog& step_log() {
    static StepLog log;
    return log;
}

void note_step(testing::Step step, std::filesystem::path path, const struct stat& st) {
    auto& log = step_log();
    std::lock_guard lock(log.mutex);
    if (!log.armed.load(std::memory_order_relaxed)) return;
    log.steps.push_back(testing::StepRecord{step, std::move(path), static_cast<std::uint64_t>(st.st_dev),
                                            static_cast<std::uint64_t>(st.st_ino)});
}

// After a successful flush of an open descriptor.
void note_flush(testing::Step step, int fd, std::filesystem::path path) {
    if (!step_log().armed.load(std::memory_order_relaxed)) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (path.empty()) {
        char name[4096];
        const auto link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
        if (n > 0) path.assign(std::string(name, static_cast<std::size_t>(n)));
    }
    note_step(step, std::move(path), st);
}

// After a successful rename onto `to`.
void note_rename(const std::filesystem::path& to) {
    if (!step_log().armed.load(std::memory_order_relaxed)) return;
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) return;
    note_step(testing::Step::rename, to, st);
}

base::IoResult<void> write_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) return error_of(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A DIR stream that owns its descriptor.
struct DirStream {
    DIR* dir = nullptr;
    explicit DirStream(DIR* d) : dir(d) {}
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (dir) ::closedir(dir);
    }
};

// Reads every entry except "." and ".." from an open folder descriptor, which it takes over.
base::IoResult<std::vector<DirEntry>> read_entries(File folder) {
    DIR* raw = ::fdopendir(folder.fd());
    if (!raw) return os_error();
    folder.release();
    DirStream stream(raw);
    std::vector<DirEntry> out;
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream.dir);
            if (!entry) {
                if (errno != 0) return os_error();
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            FileType type = type_of_dirent(entry->d_type);
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(stream.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    type = type_of(st.st_mode);
                else if (errno == ENOENT)
                    continue;  // removed meanwhile
                else
                    return os_error();
            }
            out.push_back(DirEntry{std::string(name), type});
        }
    } catch (const std::bad_alloc&) {
        return error_of(ENOMEM);
    }
    return out;
}

bool gone(int code) { return code == ENOENT; }

// Empties the folder open as `folder` without following a link anywhere below it.
base::IoResult<void> empty_folder(File folder) {
    File own_fd;
    {
        const int dup = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return os_error();
        own_fd = File(dup);
    }
    auto entries = read_entries(std::move(folder));
    if (!entries) return base::fail(entries.error());
    const int at = own_fd.fd();
    for (const auto& entry : *entries) {
        const char* name = entry.name.c_str();
        bool as_folder = entry.type == FileType::directory;
        if (!as_folder) {
            // unlinkat never follows a link: a link to a folder outside goes, the folder stays.
            if (::unlinkat(at, name, 0) == 0 || gone(errno)) continue;
            if (errno != EISDIR && errno != EPERM) return os_error();
            as_folder = true;  // became a folder meanwhile
        }
        const int child = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (gone(errno)) continue;
            if (errno != ELOOP && errno != ENOTDIR) return os_error();
            // Replaced by a link or a file meanwhile: remove that name, follow nothing.
            if (::unlinkat(at, name, 0) != 0 && !gone(errno)) return os_error();
            continue;
        }
        if (auto emptied = empty_folder(File(child)); !emptied) return emptied;
        if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && !gone(errno)) return os_error();
    }
    return {};
}

base::IoResult<void> copy_by_reading(int in, int out, std::uint64_t& copied) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) return {};
        if (auto written = write_bytes(out, std::string_view(buffer, static_cast<std::size_t>(n))); !written)
            return written;
        copied += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

int File::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

base::IoResult<void> File::close() {
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    if (::close(release()) != 0 && errno != EINTR) return os_error();
    return {};
}

base::IoResult<void> mkdirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), dir_mode) == 0) return {};
    int error = errno;
    if (error == ENOENT) {
        const auto parent = dir.parent_path();
        if (parent.empty() || parent == dir) return error_of(ENOENT);
        if (auto made = mkdirs(parent); !made) return made;
        if (::mkdir(dir.c_str(), dir_mode) == 0) return {};
        error = errno;
    }
    if (error == EEXIST) {
        // Present already, or created by someone else meanwhile: fine when it is a folder.
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return os_error();
        if (S_ISDIR(st.st_mode)) return {};
        return error_of(ENOTDIR);
    }
    return error_of(error);
}

base::IoResult<File> open_write(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, file_mode);
}

base::IoResult<File> create_exclusive(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, file_mode);
}

base::IoResult<File> open_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }

base::IoResult<void> write_all(const File& file, std::string_view bytes) {
    auto& fault = write_fault();
    if (fault.armed.load(std::memory_order_relaxed)) {
        std::lock_guard lock(fault.mutex);
        if (fault.armed.load(std::memory_order_relaxed)) {
            const std::size_t allowed = std::min(fault.budget, bytes.size());
            if (auto written = write_bytes(file.fd(), bytes.substr(0, allowed)); !written) return written;
            fault.budget -= allowed;
            if (allowed < bytes.size()) return base::fail(fault.error);
            return {};
        }
    }
    return write_bytes(file.fd(), bytes);
}

base::IoResult<void> fsync(const File& file) {
    if (::fsync(file.fd()) != 0) return os_error();
    note_flush(testing::Step::file_flush, file.fd(), {});
    return {};
}

base::IoResult<std::string> read_all(const File& file) {
    try {
        std::string out;
        struct stat st {};
        if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t length = 0;
        for (;;) {
            if (length == out.size()) {
                // Full as sized: probe for more so that a file that grew is read to its new end.
                char probe[4096];
                const ssize_t n = ::read(file.fd(), probe, sizeof probe);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return os_error();
                }
                if (n == 0) break;
                out.append(probe, static_cast<std::size_t>(n));
                length = out.size();
                continue;
            }
            const ssize_t n = ::read(file.fd(), out.data() + length, out.size() - length);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error();
            }
            if (n == 0) break;
            length += static_cast<std::size_t>(n);
        }
        out.resize(length);
        return out;
    } catch (const std::bad_alloc&) {
        return error_of(ENOMEM);
    } catch (const std::length_error&) {
        return error_of(ENOMEM);
    }
}

base::IoResult<FileDigest> sha256_to_end(const File& file) {
    constexpr std::size_t block = 1 << 20;
    auto buffer = std::make_unique<std::uint8_t[]>(block);
    base::Sha256Stream digest;
    FileDigest result;
    for (;;) {
        const ssize_t got = ::read(file.fd(), buffer.get(), block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return base::fail(std::error_code(errno, std::generic_category()));
        }
        if (got == 0) break;
        digest.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(got)));
        result.bytes += static_cast<std::uint64_t>(got);
    }
    const auto sum = digest.finish();
    result.sha256 = base::to_hex(sum);
    return result;
}

base::IoResult<std::string> read_file(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file) return base::fail(file.error());
    return read_all(*file);
}

base::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
    note_rename(to);
    return {};
}

base::IoResult<void> place_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                std::string_view bytes) {
    auto file = files::create_exclusive(temporary);
    if (!file) return base::fail(file.error());
    auto placed = files::write_all(*file, bytes);
    if (placed) placed = files::fsync(*file);
    if (placed) placed = file->close();
    if (placed) placed = files::rename(temporary, target);
    if (!placed) {
        // A partial file would hold on to space a full disk needs for the next attempt.
        (void)file->close();
        (void)files::remove_tree(temporary);
    }
    return placed;
}

base::IoResult<void> fsync_dir(const std::filesystem::path& dir) {
    const auto name = dir.empty() ? std::filesystem::path(".") : dir;
    auto folder = open_with(name, O_RDONLY | O_DIRECTORY);
    if (!folder) return base::fail(folder.error());
    if (::fsync(folder->fd()) != 0) return os_error();
    note_flush(testing::Step::folder_flush, folder->fd(), name);
    return {};
}

base::IoResult<void> link(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return os_error();
    return {};
}

base::IoResult<std::uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto in = open_read(from);
    if (!in) return base::fail(in.error());
    // Emptied only once it is known not to be the source, which truncating would destroy.
    auto out = open_with(to, O_WRONLY | O_CREAT, file_mode);
    if (!out) return base::fail(out.error());
    struct stat source {};
    struct stat destination {};
    if (::fstat(in->fd(), &source) != 0 || ::fstat(out->fd(), &destination) != 0) return os_error();
    if (source.st_dev == destination.st_dev && source.st_ino == destination.st_ino) return error_of(EINVAL);
    if (::ftruncate(out->fd(), 0) != 0) return os_error();
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in->fd(), nullptr, out->fd(), nullptr, 1u << 30, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return copied;
        if (errno == EINTR) continue;
        // Not offered between these two files (another file system, an old kernel, a special
        // file): go on from the current offsets by reading and writing.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
            if (auto rest = copy_by_reading(in->fd(), out->fd(), copied); !rest) return base::fail(rest.error());
            return copied;
        }
        return os_error();
    }
}

base::IoResult<Status> lstat(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_error();
    return status_of(st);
}

base::IoResult<bool> exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return os_error();
}

base::IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
    auto folder = open_with(dir, O_RDONLY | O_DIRECTORY);
    if (!folder) return base::fail(folder.error());
    auto entries = read_entries(std::move(*folder));
    if (!entries) return entries;
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

base::IoResult<File> open_dir(const std::filesystem::path& dir) { return open_with(dir, O_RDONLY | O_DIRECTORY); }

base::IoResult<EntryTime> entry_time(const File& dir, const std::string& name) {
    const auto time_of = [](std::int64_t seconds, std::int64_t nanoseconds) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
    };
    struct statx stx {};
    if (::statx(dir.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MTIME, &stx) ==
        0) {
        if ((stx.stx_mask & (STATX_TYPE | STATX_MTIME)) == (STATX_TYPE | STATX_MTIME))
            return EntryTime{type_of(stx.stx_mode), time_of(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec)};
    } else if (errno != ENOSYS) {
        return os_error();
    }
    // A kernel (or a sandbox) without statx, or a file system that did not answer what was asked.
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    return EntryTime{type_of(st.st_mode), time_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

base::IoResult<void> remove_tree(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (gone(errno)) return {};
        return os_error();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && !gone(errno)) return os_error();
        return {};
    }
    auto folder = open_with(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) {
        const int error = folder.error().value();
        if (gone(error)) return {};
        if (error != ELOOP && error != ENOTDIR) return base::fail(folder.error());
        if (::unlink(path.c_str()) != 0 && !gone(errno)) return os_error();
        return {};
    }
    if (auto emptied = empty_folder(std::move(*folder)); !emptied) return emptied;
    if (::rmdir(path.c_str()) != 0 && !gone(errno)) return os_error();
    return {};
}

base::IoResult<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return os_error();
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

base::IoResult<ExclusiveLock> try_lock_exclusive(const std::filesystem::path& path) {
    // Someone may replace or remove the lock file between our open and our flock; a lock on an
    // inode the path no longer names protects nothing, so take the current file again.
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto file = open_with(path, O_RDWR | O_CREAT, file_mode);
        if (!file) return base::fail(file.error());
        while (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) return os_error();
        }
        ExclusiveLock lock(std::move(*file), path);
        auto same = lock.verify();
        if (same) return lock;
        if (same.error().value() != ESTALE) return base::fail(same.error());
    }
    return error_of(ESTALE);
}

base::IoResult<void> ExclusiveLock::verify() const {
    if (!file_.is_open()) return error_of(EBADF);
    struct stat held {};
    if (::fstat(file_.fd(), &held) != 0) return os_error();
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
        if (gone(errno)) return error_of(ESTALE);
        return os_error();
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return error_of(ESTALE);
    return {};
}

namespace testing {

void fail_writes_after(std::size_t budget, std::error_code error) {
    auto& fault = write_fault();
    std::lock_guard lock(fault.mutex);
    fault.budget = budget;
    fault.error = error;
    fault.armed.store(true, std::memory_order_relaxed);
}

void stop_failing_writes() {
    auto& fault = write_fault();
    std::lock_guard lock(fault.mutex);
    fault.armed.store(false, std::memory_order_relaxed);
}

void record_steps() {
    auto& log = step_log();
    std::lock_guard lock(log.mutex);
    log.steps.clear();
    log.armed.store(true, std::memory_order_relaxed);
}

std::vector<StepRecord> recorded_steps() {
    auto& log = step_log();
    std::lock_guard lock(log.mutex);
    return log.steps;
}

void stop_recording_steps() {
    auto& log = step_log();
    std::lock_guard lock(log.mutex);
    log.armed.store(false, std::memory_order_relaxed);
    log.steps.clear();
}

}  // namespace testing

}  // namespace platform::files
