#pragma once
// The Unix time in whole seconds, as the account's token expiry checks read it.
#include <chrono>
#include <cstdint>

namespace shell {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for a clock before it.
std::uint64_t unix_now_seconds();
std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at);

}  // namespace shell
