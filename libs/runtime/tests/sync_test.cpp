#include "runtime/sync.h"

#include "task_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using rt::testing::is_aborted;
using rt::testing::start;
using rt::testing::Stepper;
using rt::testing::yield;

// Keeps the highest value a counter of simultaneous holders reached.
struct Occupancy {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};

    void enter() {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

// ---- AsyncMutex

TEST(AsyncMutex, never_lets_two_holders_in_under_many_racing_tasks) {
    rt::Runtime runtime(4);
    rt::AsyncMutex mutex;
    Occupancy occupancy;
    long guarded_total = 0;  // plain on purpose: only the holder touches it
    constexpr int tasks = 64, rounds = 200;

    std::vector<rt::Task<int>> racers;
    for (int t = 0; t < tasks; ++t)
        racers.push_back([](rt::AsyncMutex& m, Occupancy& o, long& total, int t) -> rt::Task<int> {
            for (int round = 0; round < rounds; ++round) {
                // Mix the waiting and the non-waiting way in.
                auto guard = (round + t) % 3 == 0 ? m.try_lock() : std::nullopt;
                if (!guard) guard.emplace(co_await m.lock());
                o.enter();
                long before = total;
                co_await yield();  // hold the lock across a suspension
                total = before + 1;
                o.leave();
            }
            co_return 0;
        }(mutex, occupancy, guarded_total, t));
    rt::testing::run_all(runtime.executor(), std::move(racers));

    EXPECT_EQ(occupancy.most.load(), 1);
    EXPECT_EQ(guarded_total, long{tasks} * rounds);
    EXPECT_TRUE(mutex.try_lock()) << "the mutex stayed locked after every holder left";
}

rt::Task<void> take_and_record(rt::AsyncMutex& mutex, std::vector<int>& order, int id) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
}

TEST(AsyncMutex, serves_waiters_in_arrival_order_and_try_lock_does_not_jump_the_queue) {
    Stepper stepper;
    rt::AsyncMutex mutex;
    std::vector<int> order;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    for (int id = 0; id < 3; ++id) {
        start(stepper.executor(), take_and_record(mutex, order, id));
        stepper.settle();
    }
    EXPECT_TRUE(order.empty());

    holder.reset();
    // Ownership went straight to the first waiter; a newcomer cannot take it in between.
    EXPECT_FALSE(mutex.try_lock());
    stepper.settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, a_guard_unlocks_once_whether_released_early_moved_or_destroyed) {
    rt::AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    rt::AsyncMutex::Guard moved = std::move(*first);
    first.reset();  // the moved-from guard owns nothing
    EXPECT_FALSE(mutex.try_lock());
    moved.unlock();
    EXPECT_FALSE(moved);
    auto second = mutex.try_lock();
    ASSERT_TRUE(second);
    moved = std::move(*second);  // assigning a held guard over an empty one
    EXPECT_FALSE(mutex.try_lock());
    moved = rt::AsyncMutex::Guard();  // assigning over a held guard unlocks it
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, a_cancelled_waiter_leaves_the_queue_without_the_lock) {
    Stepper stepper;
    rt::AsyncMutex mutex;
    std::vector<int> order;
    auto holder = mutex.try_lock();
    asio::cancellation_signal cancel;
    auto cancelled = start(stepper.executor(), take_and_record(mutex, order, 0), cancel.slot());
    stepper.settle();
    auto next = start(stepper.executor(), take_and_record(mutex, order, 1));
    stepper.settle();

    cancel.emit(asio::cancellation_type::terminal);
    stepper.settle();
    ASSERT_TRUE(cancelled->done);
    EXPECT_TRUE(is_aborted(cancelled->failure));

    holder.reset();
    stepper.settle();
    EXPECT_TRUE(next->done);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, a_lock_handed_to_a_task_that_is_destroyed_before_it_runs_passes_on) {
    Stepper stepper;
    rt::AsyncMutex mutex;
    std::vector<int> order;
    auto holder = mutex.try_lock();
    auto side = std::make_unique<asio::io_context>();
    start(side->get_executor(), take_and_record(mutex, order, 0));
    side->poll();
    auto next = start(stepper.executor(), take_and_record(mutex, order, 1));
    stepper.settle();

    holder.reset();  // the handover to task 0 is now queued on the side context ...
    side.reset();    // ... which is destroyed with it, and task 0's frame with that
    stepper.settle();
    EXPECT_TRUE(next->done);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, a_lock_that_first_runs_after_its_mutex_went_still_waits_its_turn) {
    Stepper stepper;
    auto mutex = std::make_unique<rt::AsyncMutex>();
    auto holder = mutex->try_lock();
    auto later = start(stepper.executor(), mutex->lock());  // its first step is only queued
    mutex.reset();
    stepper.settle();
    EXPECT_FALSE(later->done);
    holder.reset();
    stepper.settle();
    ASSERT_TRUE(later->done);
    EXPECT_TRUE(later->value && *later->value);
}

// ---- Semaphore

TEST(Semaphore, never_issues_more_permits_than_it_has) {
    rt::Runtime runtime(4);
    constexpr std::size_t permits = 3;
    rt::Semaphore semaphore(permits);
    Occupancy occupancy;
    std::atomic<int> taken{0};
    constexpr int tasks = 64, rounds = 100;

    std::vector<rt::Task<int>> racers;
    for (int t = 0; t < tasks; ++t)
        racers.push_back([](rt::Semaphore& s, Occupancy& o, std::atomic<int>& taken, int t) -> rt::Task<int> {
            for (int round = 0; round < rounds; ++round) {
                std::optional<rt::Semaphore::Permit> permit = (round + t) % 2 ? s.try_acquire() : std::nullopt;
                if (!permit) {
                    auto acquired = co_await s.acquire();
                    if (!acquired) co_return 1;
                    permit.emplace(std::move(*acquired));
                }
                o.enter();
                ++taken;
                co_await yield();
                o.leave();
                // Hand the permit to another owner, as a queued job would, before it goes back.
                auto owner = std::make_unique<rt::Semaphore::Permit>(std::move(*permit));
                permit.reset();
                co_await yield();
            }
            co_return 0;
        }(semaphore, occupancy, taken, t));
    auto failures = rt::testing::run_all(runtime.executor(), std::move(racers));

    EXPECT_EQ(std::count(failures.begin(), failures.end(), 1), 0);
    EXPECT_LE(occupancy.most.load(), static_cast<int>(permits));
    EXPECT_EQ(taken.load(), tasks * rounds);
    EXPECT_EQ(semaphore.available(), permits);
}

rt::Task<bool> acquire_and_hold(rt::Semaphore& semaphore, std::vector<rt::Semaphore::Permit>& held) {
    auto permit = co_await semaphore.acquire();
    if (!permit) co_return false;
    held.push_back(std::move(*permit));
    co_return true;
}

TEST(Semaphore, hands_a_returned_permit_to_the_first_waiter) {
    Stepper stepper;
    rt::Semaphore semaphore(1);
    std::vector<rt::Semaphore::Permit> held;
    auto first = semaphore.try_acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(semaphore.try_acquire());
    auto a = start(stepper.executor(), acquire_and_hold(semaphore, held));
    stepper.settle();
    auto b = start(stepper.executor(), acquire_and_hold(semaphore, held));
    stepper.settle();

    first.reset();
    EXPECT_EQ(semaphore.available(), 0u);
    EXPECT_FALSE(semaphore.try_acquire()) << "a newcomer took the permit meant for a waiter";
    stepper.settle();
    EXPECT_TRUE(a->done);
    EXPECT_FALSE(b->done);

    held.clear();
    stepper.settle();
    EXPECT_TRUE(b->done);
    held.clear();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, close_fails_waiters_and_later_acquires_but_keeps_permits_out_valid) {
    Stepper stepper;
    rt::Semaphore semaphore(1);
    std::vector<rt::Semaphore::Permit> held;
    auto out = semaphore.try_acquire();
    auto waiting = start(stepper.executor(), acquire_and_hold(semaphore, held));
    stepper.settle();

    semaphore.close();
    stepper.settle();
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->value, false);
    EXPECT_TRUE(semaphore.is_closed());

    out.reset();  // giving a permit back to a closed semaphore is harmless
    EXPECT_FALSE(semaphore.try_acquire());
    auto later = start(stepper.executor(), acquire_and_hold(semaphore, held));
    stepper.settle();
    ASSERT_TRUE(later->done);
    EXPECT_EQ(later->value, false);
    EXPECT_TRUE(held.empty());
}

TEST(Semaphore, abandoned_waiters_take_no_permit_with_them) {
    Stepper stepper;
    rt::Semaphore semaphore(1);
    std::vector<rt::Semaphore::Permit> held;
    auto out = semaphore.try_acquire();

    asio::cancellation_signal cancel;
    auto cancelled = start(stepper.executor(), acquire_and_hold(semaphore, held), cancel.slot());
    auto side = std::make_unique<asio::io_context>();
    start(side->get_executor(), acquire_and_hold(semaphore, held));
    side->poll();
    stepper.settle();

    cancel.emit(asio::cancellation_type::terminal);
    stepper.settle();
    EXPECT_TRUE(is_aborted(cancelled->failure));

    out.reset();   // goes to the waiter on the side context ...
    side.reset();  // ... which never runs it
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, a_permit_outlives_the_semaphore_that_issued_it) {
    auto semaphore = std::make_unique<rt::Semaphore>(1);
    auto permit = semaphore->try_acquire();
    ASSERT_TRUE(permit);
    semaphore.reset();
    permit->release();
    EXPECT_FALSE(*permit);
}

TEST(Semaphore, destroying_it_aborts_the_tasks_still_waiting) {
    Stepper stepper;
    auto semaphore = std::make_unique<rt::Semaphore>(0);
    std::vector<rt::Semaphore::Permit> held;
    auto waiting = start(stepper.executor(), acquire_and_hold(*semaphore, held));
    stepper.settle();
    semaphore.reset();
    stepper.settle();
    ASSERT_TRUE(waiting->done);
    EXPECT_TRUE(is_aborted(waiting->failure));
}

TEST(Semaphore, an_acquire_that_first_runs_after_its_semaphore_went_still_waits_its_turn) {
    Stepper stepper;
    auto semaphore = std::make_unique<rt::Semaphore>(1);
    auto out = semaphore->try_acquire();
    auto later = start(stepper.executor(), semaphore->acquire());  // its first step is only queued
    semaphore.reset();
    stepper.settle();
    EXPECT_FALSE(later->done);
    out.reset();
    stepper.settle();
    ASSERT_TRUE(later->done);
    EXPECT_TRUE(later->value && *later->value);
}

// ---- Notify

rt::Task<void> wait_for(rt::Notify& notify) { co_await notify.notified(); }

TEST(Notify, notify_one_without_a_waiter_stores_a_single_permit) {
    Stepper stepper;
    rt::Notify notify;
    notify.notify_one();
    notify.notify_one();
    auto first = start(stepper.executor(), wait_for(notify));
    auto second = start(stepper.executor(), wait_for(notify));
    stepper.settle();
    EXPECT_TRUE(first->done);
    EXPECT_FALSE(second->done);
    notify.notify_one();
    stepper.settle();
    EXPECT_TRUE(second->done);
}

TEST(Notify, notify_one_wakes_only_the_longest_waiting_task) {
    Stepper stepper;
    rt::Notify notify;
    std::vector<std::shared_ptr<rt::testing::Outcome<bool>>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(start(stepper.executor(), wait_for(notify)));
        stepper.settle();
    }
    notify.notify_one();
    stepper.settle();
    EXPECT_TRUE(waiters[0]->done);
    EXPECT_FALSE(waiters[1]->done);
    EXPECT_FALSE(waiters[2]->done);
}

TEST(Notify, notify_waiters_wakes_everyone_waiting_and_stores_nothing) {
    Stepper stepper;
    rt::Notify notify;
    std::vector<std::shared_ptr<rt::testing::Outcome<bool>>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(start(stepper.executor(), wait_for(notify)));
    stepper.settle();
    notify.notify_waiters();
    auto late = start(stepper.executor(), wait_for(notify));
    stepper.settle();
    for (auto& waiter : waiters) EXPECT_TRUE(waiter->done);
    EXPECT_FALSE(late->done);
}

TEST(Notify, a_wait_created_before_notify_waiters_is_woken_by_it) {
    Stepper stepper;
    rt::Notify notify;
    auto wake = notify.notified();  // the condition would be checked here
    notify.notify_waiters();
    auto woken = start(stepper.executor(), std::move(wake));
    stepper.settle();
    EXPECT_TRUE(woken->done);
}

TEST(Notify, a_wake_up_never_reaches_an_abandoned_waiter) {
    Stepper stepper;
    rt::Notify notify;
    asio::cancellation_signal cancel;
    auto cancelled = start(stepper.executor(), wait_for(notify), cancel.slot());
    auto side = std::make_unique<asio::io_context>();
    start(side->get_executor(), wait_for(notify));
    side->poll();
    auto last = start(stepper.executor(), wait_for(notify));
    stepper.settle();

    cancel.emit(asio::cancellation_type::terminal);
    stepper.settle();
    EXPECT_TRUE(is_aborted(cancelled->failure));

    notify.notify_one();  // goes to the side waiter ...
    side.reset();         // ... whose task is destroyed, so it passes to the next one
    stepper.settle();
    EXPECT_TRUE(last->done);
}

TEST(Notify, loses_no_wake_up_between_racing_producers_and_a_consumer) {
    rt::Runtime runtime(4);
    rt::Notify notify;
    std::atomic<int> produced{0};
    constexpr int producers = 4, items = 2000;

    auto consumer = asio::co_spawn(
        runtime.executor(),
        [](rt::Notify& n, std::atomic<int>& produced) -> rt::Task<int> {
            int consumed = 0;
            while (consumed < producers * items) {
                if (produced.load() > consumed) {
                    ++consumed;
                    continue;
                }
                co_await n.notified();
            }
            co_return consumed;
        }(notify, produced),
        asio::use_future);
    std::vector<rt::Task<int>> tasks;
    for (int p = 0; p < producers; ++p)
        tasks.push_back([](rt::Notify& n, std::atomic<int>& produced) -> rt::Task<int> {
            for (int i = 0; i < items; ++i) {
                ++produced;
                n.notify_one();
                if (i % 16 == 0) co_await yield();
            }
            co_return 0;
        }(notify, produced));
    rt::testing::run_all(runtime.executor(), std::move(tasks));
    // A lost wake-up leaves the consumer waiting for ever; the generous bound only turns that hang
    // into a failure.
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(consumer.get(), producers * items);
}

}  // namespace
