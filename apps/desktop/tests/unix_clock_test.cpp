#include "shell/unix_clock.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;

TEST(UnixSeconds, whole_seconds_since_the_epoch_and_zero_before_it) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_seconds_at(system_clock::time_point{} + 1999ms), 1u);
    EXPECT_EQ(unix_seconds_at(system_clock::time_point{} - 1ms), 0u);
    EXPECT_EQ(unix_seconds_at(system_clock::time_point{} - 100s), 0u);
    EXPECT_GT(unix_now_seconds(), 1'700'000'000u);
}

}  // namespace
}  // namespace shell
