#include "runtime/once_cell.h"

#include "task_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using rt::testing::is_aborted;
using rt::testing::start;
using rt::testing::Stepper;
using rt::testing::yield;

struct Thing {
    int serial = 0;
};

using Made = base::Expected<Thing, std::string>;
using Got = base::Expected<std::shared_ptr<Thing>, std::string>;

// Counts the initialiser runs and how many ran at the same time.
struct InitProbe {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<int> overlapped{0};
    int failures_first = 0;  // the first this-many runs fail
    std::atomic<int> callers{0};  // callers that have asked the cell so far
    int crowd = 0;                // the first run waits until this many callers have asked

    rt::Task<Made> run() {
        if (++running > 1) ++overlapped;
        int serial = ++runs;
        // Stay inside the initialiser until every racer is queued behind it or about to ask.
        while (serial == 1 && callers.load() < crowd) co_await yield();
        co_await yield();
        --running;
        if (serial <= failures_first) co_return base::fail("attempt " + std::to_string(serial) + " failed");
        co_return Thing{serial};
    }
};

std::vector<Got> race(rt::OnceCell<Thing>& cell, InitProbe& probe, int callers) {
    rt::Runtime runtime(4);
    probe.crowd = callers;
    std::vector<rt::Task<Got>> racers;
    for (int i = 0; i < callers; ++i)
        racers.push_back([](rt::OnceCell<Thing>& c, InitProbe& p) -> rt::Task<Got> {
            ++p.callers;
            co_return co_await c.get_or_try_init([&p] { return p.run(); });
        }(cell, probe));
    return rt::testing::run_all(runtime.executor(), std::move(racers));
}

TEST(OnceCell, racing_callers_share_one_initialisation) {
    rt::OnceCell<Thing> cell;
    InitProbe probe;
    auto results = race(cell, probe, 64);

    EXPECT_EQ(probe.runs.load(), 1);
    ASSERT_TRUE(cell.get());
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->get(), cell.get().get());
    }
}

TEST(OnceCell, a_failed_initialisation_reaches_only_its_caller_and_the_next_caller_runs_its_own) {
    rt::OnceCell<Thing> cell;
    InitProbe probe;
    probe.failures_first = 3;
    auto results = race(cell, probe, 64);

    EXPECT_EQ(probe.runs.load(), 4);
    EXPECT_EQ(probe.overlapped.load(), 0);
    std::vector<std::string> errors;
    for (const auto& result : results)
        if (!result) errors.push_back(result.error());
        else EXPECT_EQ((*result)->serial, 4);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"attempt 1 failed", "attempt 2 failed", "attempt 3 failed"}));
}

TEST(OnceCell, stays_empty_after_a_failure_and_a_later_call_retries) {
    Stepper stepper;
    rt::OnceCell<Thing> cell;
    InitProbe probe;
    probe.failures_first = 1;
    auto init = [&probe] { return probe.run(); };

    auto first = start(stepper.executor(), cell.get_or_try_init(init));
    stepper.settle();
    ASSERT_TRUE(first->value);
    EXPECT_EQ(*first->value, Got(base::fail(std::string("attempt 1 failed"))));
    EXPECT_FALSE(cell.get());

    auto second = start(stepper.executor(), cell.get_or_try_init(init));
    stepper.settle();
    ASSERT_TRUE(second->value && *second->value);
    EXPECT_EQ((**second->value)->serial, 2);
}

TEST(OnceCell, once_set_it_answers_without_running_the_initialiser) {
    Stepper stepper;
    rt::OnceCell<Thing> cell;
    auto made = std::make_shared<Thing>(Thing{7});
    auto set = start(stepper.executor(), cell.get_or_try_init([made]() -> rt::Task<Got> { co_return made; }));
    stepper.settle();
    EXPECT_EQ(cell.get(), made) << "a shared_ptr result is stored as it is";

    bool ran = false;
    auto again = start(stepper.executor(), cell.get_or_try_init([&ran]() -> rt::Task<Got> {
        ran = true;
        co_return base::fail(std::string("must not run"));
    }));
    stepper.settle();
    ASSERT_TRUE(again->value && *again->value);
    EXPECT_EQ(**again->value, made);
    EXPECT_FALSE(ran);
}

TEST(OnceCell, a_caller_abandoned_during_its_initialisation_lets_the_next_one_start_over) {
    Stepper stepper;
    rt::OnceCell<Thing> cell;
    rt::Notify never;
    bool unwound = false;
    struct SetOnExit {
        bool& flag;
        ~SetOnExit() { flag = true; }
    };

    asio::cancellation_signal cancel;
    auto stuck = start(stepper.executor(),
                       cell.get_or_try_init([&]() -> rt::Task<Made> {
                           SetOnExit on_exit{unwound};
                           co_await never.notified();
                           co_return Thing{1};
                       }),
                       cancel.slot());
    stepper.settle();
    auto next = start(stepper.executor(),
                      cell.get_or_try_init([]() -> rt::Task<Made> { co_return Thing{2}; }));
    stepper.settle();
    EXPECT_FALSE(next->done) << "the second caller must wait while the first initialises";

    cancel.emit(asio::cancellation_type::terminal);
    stepper.settle();
    EXPECT_TRUE(is_aborted(stuck->failure));
    EXPECT_TRUE(unwound);
    ASSERT_TRUE(next->value && *next->value);
    EXPECT_EQ((**next->value)->serial, 2);
}

}  // namespace
