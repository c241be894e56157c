#include "shell/data_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace shell {
namespace {

bool name_taken(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

enum class Lease { free, held };

// Whether a running copy holds the legacy folder's lease. The file is never created, and the lock
// is only tried, never kept.
Lease legacy_lease(const std::filesystem::path& legacy) {
    const auto lock_path = legacy / "Data" / "desktop.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Lease::free : Lease::held;
    Lease lease = Lease::free;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        lease = Lease::held;
    else
        (void)::flock(fd, LOCK_UN);
    ::close(fd);
    return lease;
}

}  // namespace

std::string_view to_text(IdentityCarryOver outcome) {
    static constexpr std::array<std::string_view, 6> names = {"Fresh", "Current", "Moved", "InUse", "Failed", "Both"};
    return names[static_cast<std::size_t>(outcome)];
}

base::Expected<std::filesystem::path, std::string> user_data_base() {
    if (auto xdg = absolute_variable("XDG_DATA_HOME")) return *xdg;
    if (auto home = absolute_variable("HOME")) return *home / ".local" / "share";
    return base::fail(std::string(user_data_unavailable_message));
}

base::Expected<std::filesystem::path, std::string> user_data_directory() {
    auto base = user_data_base();
    if (!base) return base::fail(std::move(base.error()));
    return choose_root(*base);
}

std::filesystem::path choose_root(const std::filesystem::path& base) {
    const auto current = base / identifier_folder;
    if (name_taken(current)) return current;
    const auto legacy = base / legacy_folder;
    if (is_folder(legacy)) return legacy;
    return current;
}

CarryOverSteps real_carry_over_steps() {
    CarryOverSteps steps;
    steps.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        // Never onto a name that appeared meanwhile.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::error_code();
        return std::error_code(errno, std::generic_category());
    };
    steps.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    return steps;
}

IdentityCarryOver migrate_legacy_root(const std::filesystem::path& base, std::chrono::milliseconds limit,
                                      const CarryOverSteps& steps) {
    const auto current = base / identifier_folder;
    const auto legacy = base / legacy_folder;
    const bool legacy_dir = is_folder(legacy);
    if (name_taken(current)) return legacy_dir ? IdentityCarryOver::Both : IdentityCarryOver::Current;
    if (!legacy_dir) return IdentityCarryOver::Fresh;
    if (legacy_lease(legacy) == Lease::held) return IdentityCarryOver::InUse;

    constexpr std::chrono::milliseconds step{250};
    std::chrono::milliseconds waited{0};
    for (;;) {
        if (!steps.rename(legacy, current)) return IdentityCarryOver::Moved;
        if (waited >= limit) return IdentityCarryOver::Failed;
        steps.sleep(step);
        waited += step;
    }
}

}  // namespace shell
