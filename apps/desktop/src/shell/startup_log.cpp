#include "shell/startup_log.h"

#include "base/time.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace shell {
namespace {

// Lines of different threads never interleave, and the size check never races another write.
std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void append_startup_log_at(const std::filesystem::path& root, std::string_view text, std::uint64_t unix_ms) {
    std::lock_guard lock(log_mutex());
    const auto state = root / "State";
    if (!platform::files::mkdirs(state)) return;
    const auto path = state / "startup.log";
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > startup_log_cap_bytes)
        ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    platform::files::File file(fd);
    std::string line = std::to_string(unix_ms);
    line += ' ';
    line += text;
    line += '\n';
    (void)platform::files::write_all(file, line);
}

void append_startup_log(const std::filesystem::path& root, std::string_view text) {
    append_startup_log_at(root, text, base::unix_now_ms());
}

}  // namespace shell
