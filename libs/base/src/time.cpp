#include "base/time.h"

#include <chrono>

namespace base {

std::uint64_t unix_now_ms() {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace base
