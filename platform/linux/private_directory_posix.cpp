#include "platform/private_directory.h"

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

class PrivateStorageCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "private storage"; }
    std::string message(int) const override {
        return "Private storage requires an owned directory without links or reparse points.";
    }
    std::error_condition default_error_condition(int) const noexcept override {
        return std::make_error_condition(std::errc::permission_denied);
    }
};

const PrivateStorageCategory private_storage_category;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
            fd_ = -1;
        }
    }
    int fd_ = -1;
};

// O_PATH needs only search permission on the parent, as reading a name's metadata does; O_NOFOLLOW with
// O_DIRECTORY makes a symlink (or anything but a folder) fail with ENOTDIR instead of being followed.
constexpr int walk_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The named folders of an absolute path, refused as a whole before anything is touched.
base::IoResult<std::vector<std::string>> folder_names(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos) return base::fail(std::make_error_code(std::errc::invalid_argument));
    if (text.empty() || text.front() != '/') return base::fail(private_storage_error());
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view name(text.data() + start, end - start);
        if (name == "..") return base::fail(private_storage_error());
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = end + 1;
    }
    // "/" itself is the system's, never a user's private folder.
    if (names.empty()) return base::fail(private_storage_error());
    return names;
}

std::error_code walk_error(int error) {
    if (error == ENOTDIR || error == ELOOP) return private_storage_error();
    return {error, std::generic_category()};
}

// The last folder of the path, opened with every element checked for links on the way down.
base::IoResult<Fd> open_without_links(const std::vector<std::string>& names, bool create_missing) {
    Fd dir(::open("/", walk_flags));
    if (!dir) return base::fail(base::last_os_error());
    for (const std::string& name : names) {
        Fd next(::openat(dir.get(), name.c_str(), walk_flags));
        if (!next && errno == ENOENT && create_missing) {
            if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                return base::fail(base::last_os_error());
            }
            next = Fd(::openat(dir.get(), name.c_str(), walk_flags));
        }
        if (!next) return base::fail(walk_error(errno));
        dir = std::move(next);
    }
    return dir;
}

bool no_acl_to_drop(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

// Mode 0700 and no ACL, on a folder opened for reading. ACL entries would still grant others access, and a
// default ACL would be inherited by what is created inside.
base::IoResult<void> restrict_open_folder(int fd) {
    if (::fchmod(fd, 0700) != 0) return base::fail(base::last_os_error());
    for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::fremovexattr(fd, acl) != 0 && !no_acl_to_drop(errno)) return base::fail(base::last_os_error());
    }
    return {};
}

}  // namespace

std::error_code private_storage_error() { return {1, private_storage_category}; }

base::IoResult<void> create_directories_without_links(const std::filesystem::path& path) {
    auto names = folder_names(path);
    if (!names) return base::fail(names.error());
    auto folder = open_without_links(*names, true);
    if (!folder) return base::fail(folder.error());
    return {};
}

base::IoResult<void> restrict_directory_to_owner(const std::filesystem::path& path) {
    auto names = folder_names(path);
    if (!names) return base::fail(names.error());
    auto folder = open_without_links(*names, false);
    if (!folder) return base::fail(folder.error());

    struct stat info {};
    if (::fstat(folder->get(), &info) != 0) return base::fail(base::last_os_error());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return base::fail(private_storage_error());

    // fchmod and the ACL calls need a real descriptor; the walk's O_PATH one only names the folder.
    Fd readable(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) return base::fail(base::last_os_error());
    return restrict_open_folder(readable.get());
}

}  // namespace platform
