#include "runtime/time.h"

#include "runtime/spawn.h"
#include "runtime/sync.h"
#include "task_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using rt::testing::is_aborted;
using rt::testing::start;
using rt::testing::Stepper;

TEST(Timers, sleep_for_waits_at_least_its_duration) {
    rt::Runtime runtime(2);
    auto began = std::chrono::steady_clock::now();
    rt::block_on(runtime, []() -> rt::Task<int> {
        co_await rt::sleep_for(30ms);
        co_return 0;
    }());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);
}

// The limits below are an hour: on a Stepper, whose timers never fire while the test settles it, the
// timer cannot win, so the outcome is fixed by the task alone.

TEST(Timers, with_timeout_gives_the_value_of_a_task_that_finishes) {
    Stepper stepper;
    auto got = start(stepper.executor(), rt::with_timeout(1h, []() -> rt::Task<int> { co_return 42; }()));
    stepper.settle();
    ASSERT_TRUE(got->value);
    EXPECT_EQ(*got->value, (base::Expected<int, rt::TimedOut>(42)));

    auto done = start(stepper.executor(), rt::with_timeout(1h, []() -> rt::Task<void> { co_return; }()));
    stepper.settle();
    ASSERT_TRUE(done->value);
    EXPECT_TRUE(done->value->has_value());
}

TEST(Timers, with_timeout_passes_on_the_exception_of_a_task_that_fails_before_the_limit) {
    Stepper stepper;
    auto got = start(stepper.executor(), rt::with_timeout(1h, []() -> rt::Task<int> {
                         throw std::runtime_error("provider fault");
                         co_return 0;
                     }()));
    stepper.settle();
    ASSERT_TRUE(got->done) << "the failure must not wait for the limit";
    ASSERT_TRUE(got->failure);
    EXPECT_THROW(std::rethrow_exception(got->failure), std::runtime_error);
}

TEST(Timers, with_timeout_cancels_a_task_that_runs_too_long_and_waits_for_it_to_unwind) {
    rt::Runtime runtime(2);
    rt::Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    std::atomic<bool> unwound{false};
    struct SetOnExit {
        std::atomic<bool>& flag;
        ~SetOnExit() { flag = true; }
    };

    auto outcome = rt::block_on(runtime, rt::with_timeout(20ms, [](rt::Semaphore& s, std::atomic<bool>& unwound)
                                                                     -> rt::Task<int> {
        SetOnExit on_exit{unwound};
        auto permit = co_await s.acquire();
        co_return 1;
    }(semaphore, unwound)));

    EXPECT_FALSE(outcome);
    EXPECT_TRUE(unwound.load()) << "the inner task was still suspended when with_timeout returned";
    held.reset();
    EXPECT_EQ(semaphore.available(), 1u) << "the returned permit went to the cancelled task";
}

TEST(Timers, cancelling_the_caller_of_with_timeout_cancels_the_inner_task) {
    Stepper stepper;
    rt::Notify never;
    bool unwound = false;
    struct SetOnExit {
        bool& flag;
        ~SetOnExit() { flag = true; }
    };
    asio::cancellation_signal cancel;
    auto got = start(stepper.executor(),
                     rt::with_timeout(1h, [](rt::Notify& n, bool& unwound) -> rt::Task<int> {
                         SetOnExit on_exit{unwound};
                         co_await n.notified();
                         co_return 1;
                     }(never, unwound)),
                     cancel.slot());
    stepper.settle();
    cancel.emit(asio::cancellation_type::terminal);
    stepper.settle();
    ASSERT_TRUE(got->done);
    EXPECT_TRUE(is_aborted(got->failure));
    EXPECT_TRUE(unwound);
}

TEST(Spawn, an_exception_in_a_detached_task_is_logged_and_goes_no_further) {
    Stepper stepper;
    bool later_ran = false;
    ::testing::internal::CaptureStderr();
    rt::spawn(stepper.executor(), []() -> rt::Task<void> {
        throw std::runtime_error("boom");
        co_return;
    }(), "probe task");
    rt::spawn(stepper.executor(), [](bool& ran) -> rt::Task<int> {
        ran = true;
        co_return 1;
    }(later_ran));
    stepper.settle();
    auto logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("probe task ended with an exception: boom"), std::string::npos) << logged;
    EXPECT_TRUE(later_ran);
}

}  // namespace
