#include "shell/timer.h"

namespace shell::timer {

bool expire_after_five_seconds(ActivityClock& clock, Instant now, bool flag) {
    // A watchdog that was away for more than 5 s starts the count again.
    if (clock.previous_tick && now >= *clock.previous_tick && now - *clock.previous_tick > std::chrono::seconds(5)) {
        clock.pending_check.reset();
        clock.accumulated = std::chrono::nanoseconds{0};
        clock.marker.reset();
    }
    if (clock.previous_flag && clock.pending_check && now >= clock.previous_update)
        clock.accumulated += now - clock.previous_update;
    const bool changed = flag != clock.previous_flag;
    clock.previous_update = now;
    clock.previous_flag = flag;
    if (!flag) clock.pending_check.reset();
    return changed;
}

}  // namespace shell::timer

namespace shell {

std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_seconds() { return unix_seconds_at(std::chrono::system_clock::now()); }

}  // namespace shell
