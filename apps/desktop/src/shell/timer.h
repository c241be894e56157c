#pragma once
// Small clocks: the overlay panel's activity clock that its watchdog drives, and the Unix time in
// whole seconds.
#include <chrono>
#include <cstdint>
#include <optional>

namespace shell::timer {

using Instant = std::chrono::steady_clock::time_point;

// How long the panel has been active while a check was pending, reset when the watchdog was away
// for more than 5 s.
struct ActivityClock {
    std::optional<std::uint64_t> pending_check;
    std::chrono::nanoseconds accumulated{0};
    std::optional<Instant> previous_tick;  // set by the watchdog after each update
    Instant previous_update{};
    bool previous_flag = false;
    std::uint32_t recoveries = 0;
    std::optional<std::uint64_t> marker;
};

// One update at `now` with the activity `flag`: answers whether the flag changed.
bool expire_after_five_seconds(ActivityClock& clock, Instant now, bool flag);

}  // namespace shell::timer

namespace shell {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for a clock before it.
std::uint64_t unix_now_seconds();
std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at);

}  // namespace shell
