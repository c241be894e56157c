#include "shell/timer.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;
using timer::ActivityClock;

TEST(ActivityClock, counts_active_time_while_a_check_is_pending_and_resets_after_more_than_five_seconds) {
    const timer::Instant t0{};
    ActivityClock clock;
    clock.pending_check = 1;
    EXPECT_TRUE(timer::expire_after_five_seconds(clock, t0, true));
    clock.previous_tick = t0;
    EXPECT_FALSE(timer::expire_after_five_seconds(clock, t0 + 2s, true));
    EXPECT_EQ(clock.accumulated, 2s);

    struct Case {
        std::chrono::nanoseconds since_tick;
        bool reset;
    };
    for (const Case c : {Case{5s, false}, Case{5s + 1ns, true}}) {
        ActivityClock copy = clock;
        copy.marker = 9;
        copy.previous_tick = t0 + 2s;
        timer::expire_after_five_seconds(copy, t0 + 2s + c.since_tick, true);
        if (c.reset) {
            EXPECT_EQ(copy.accumulated, 0ns);
            EXPECT_FALSE(copy.pending_check);
            EXPECT_FALSE(copy.marker);
        } else {
            EXPECT_EQ(copy.accumulated, 7s);
            EXPECT_EQ(copy.marker, 9u);
        }
    }
    // A clear flag stops the count and drops the pending check; time running backwards adds nothing.
    EXPECT_TRUE(timer::expire_after_five_seconds(clock, t0 + 3s, false));
    EXPECT_FALSE(clock.pending_check);
    clock.pending_check = 2;
    timer::expire_after_five_seconds(clock, t0 + 1s, true);
    timer::expire_after_five_seconds(clock, t0, true);
    EXPECT_EQ(clock.accumulated, 3s);
}

TEST(UnixSeconds, whole_seconds_since_the_epoch_and_zero_before_it) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_seconds_at(system_clock::time_point{} + 1999ms), 1u);
    EXPECT_EQ(unix_seconds_at(system_clock::time_point{} - 1ms), 0u);
    EXPECT_EQ(unix_seconds_at(system_clock::time_point{} - 100s), 0u);
    EXPECT_GT(unix_now_seconds(), 1'700'000'000u);
}

}  // namespace
}  // namespace shell
