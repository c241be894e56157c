#include "runtime/broadcast.h"

#include "task_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using rt::testing::start;
using rt::testing::Stepper;
using rt::testing::yield;

using Ring = rt::BroadcastRing<int>;
using Received = base::Expected<int, rt::RecvError>;

// What a receiver saw, written compactly: values as numbers, "lag N", "closed".
std::string describe(const Received& r) {
    if (r) return std::to_string(*r);
    if (r.error().lagged()) return "lag " + std::to_string(r.error().missed);
    return "closed";
}

// Receives until the ring has nothing more for now (or is closed); the stepper must be idle after.
std::vector<std::string> drain(Stepper& stepper, Ring::Receiver& receiver, int at_most) {
    std::vector<std::string> seen;
    for (int i = 0; i < at_most; ++i) {
        auto got = start(stepper.executor(), receiver.recv());
        stepper.settle();
        if (!got->done) {
            // Still waiting: nothing was there. Leave it parked; the receiver is not used again.
            seen.push_back("waiting");
            break;
        }
        seen.push_back(describe(*got->value));
        if (seen.back() == "closed") break;
    }
    return seen;
}

TEST(BroadcastRing, a_receiver_that_falls_behind_learns_how_many_it_missed_and_goes_on_from_the_oldest) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {4, 4, {"0", "1", "2", "3", "waiting"}},
        {4, 5, {"lag 1", "1", "2", "3", "4", "waiting"}},
        {4, 10, {"lag 6", "6", "7", "8", "9", "waiting"}},
        {1, 3, {"lag 2", "2", "waiting"}},
        {0, 2, {"lag 1", "1", "waiting"}},  // a zero capacity still keeps the newest event
    };
    for (const auto& c : cases) {
        Stepper stepper;
        Ring ring(c.capacity);
        auto receiver = ring.subscribe();
        for (int i = 0; i < c.sent; ++i) ring.send(i);
        EXPECT_EQ(drain(stepper, receiver, 20), c.expected) << "capacity " << c.capacity << ", sent " << c.sent;
    }
}

TEST(BroadcastRing, each_receiver_keeps_its_own_place) {
    Stepper stepper;
    Ring ring(3);
    auto fast = ring.subscribe();
    auto slow = ring.subscribe();
    std::vector<std::string> fast_seen;
    for (int i = 0; i < 5; ++i) {
        ring.send(i);
        auto got = start(stepper.executor(), fast.recv());
        stepper.settle();
        fast_seen.push_back(describe(*got->value));
    }
    EXPECT_EQ(fast_seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(drain(stepper, slow, 10), (std::vector<std::string>{"lag 2", "2", "3", "4", "waiting"}));
}

TEST(BroadcastRing, a_waiting_receiver_is_woken_by_the_next_send) {
    Stepper stepper;
    Ring ring(4);
    auto receiver = ring.subscribe();
    auto got = start(stepper.executor(), receiver.recv());
    stepper.settle();
    EXPECT_FALSE(got->done);
    ring.send(41);
    stepper.settle();
    ASSERT_TRUE(got->done);
    EXPECT_EQ(describe(*got->value), "41");
}

TEST(BroadcastRing, a_new_subscriber_sees_only_later_events) {
    Stepper stepper;
    Ring ring(8);
    ring.send(1);
    auto receiver = ring.subscribe();
    ring.send(2);
    EXPECT_EQ(drain(stepper, receiver, 10), (std::vector<std::string>{"2", "waiting"}));
}

TEST(BroadcastRing, closing_ends_receivers_once_they_took_what_is_left) {
    Stepper stepper;
    Ring ring(4);
    auto behind = ring.subscribe();
    auto parked = ring.subscribe();
    auto parked_recv = start(stepper.executor(), parked.recv());
    stepper.settle();
    ring.send(1);
    ring.send(2);
    stepper.settle();
    ring.close();
    ring.send(3);  // ignored once closed
    stepper.settle();

    EXPECT_EQ(describe(*parked_recv->value), "1");
    EXPECT_EQ(drain(stepper, parked, 10), (std::vector<std::string>{"2", "closed"}));
    EXPECT_EQ(drain(stepper, behind, 10), (std::vector<std::string>{"1", "2", "closed"}));
    auto late = ring.subscribe();
    EXPECT_EQ(drain(stepper, late, 10), (std::vector<std::string>{"closed"}));
}

TEST(BroadcastRing, destroying_the_ring_wakes_a_waiting_receiver_with_closed) {
    Stepper stepper;
    auto ring = std::make_unique<Ring>(4);
    auto receiver = ring->subscribe();
    auto got = start(stepper.executor(), receiver.recv());
    stepper.settle();
    ring.reset();
    stepper.settle();
    ASSERT_TRUE(got->done);
    EXPECT_EQ(describe(*got->value), "closed");
}

constexpr int racing_receivers = 8, racing_events = 5000;

TEST(BroadcastRing, racing_receivers_account_for_every_event_as_received_or_missed) {
    constexpr int receivers = racing_receivers;
    rt::Runtime runtime(4);
    Ring ring(16);
    std::vector<Ring::Receiver> subscribed;
    for (int r = 0; r < receivers; ++r) subscribed.push_back(ring.subscribe());

    // Each receiver returns the number of events it took, or -1 when what it saw was out of order.
    std::vector<rt::Task<int>> tasks;
    for (int r = 0; r < receivers; ++r)
        tasks.push_back([](Ring::Receiver receiver, int r) -> rt::Task<int> {
            std::int64_t expected = 0;
            int taken = 0;
            for (;;) {
                auto got = co_await receiver.recv();
                if (!got && got.error().closed()) break;
                if (!got) {
                    expected += static_cast<std::int64_t>(got.error().missed);
                    continue;
                }
                if (*got != expected) co_return -1;
                ++expected;
                ++taken;
                if ((taken + r) % 7 == 0) co_await yield();  // some fall behind now and then
            }
            co_return expected == racing_events ? taken : -1;
        }(std::move(subscribed[r]), r));
    tasks.push_back([](Ring& ring) -> rt::Task<int> {
        for (int i = 0; i < racing_events; ++i) {
            ring.send(i);
            if (i % 5 == 0) co_await yield();
        }
        ring.close();
        co_return racing_events;
    }(ring));

    auto taken = rt::testing::run_all(runtime.executor(), std::move(tasks));
    for (int r = 0; r < receivers; ++r) {
        EXPECT_GT(taken[r], 0) << "receiver " << r;
        EXPECT_LE(taken[r], racing_events) << "receiver " << r;
    }
}

}  // namespace
