#pragma once
#include <cstdint>

namespace base {

// Milliseconds since the Unix epoch, from the system clock.
std::uint64_t unix_now_ms();

}  // namespace base
