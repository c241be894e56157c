#include "shell/unix_clock.h"

namespace shell {

std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_seconds() { return unix_seconds_at(std::chrono::system_clock::now()); }

}  // namespace shell
