// Child tasks, the wake-up event, the watch cell, races of two and the manual clock.
#include "runtime/race.h"

#include "manual_drive.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt::testing::drive;

struct Marks {
    std::vector<std::string> seen;
};

rt::Task<int> sleeper(std::shared_ptr<rt::ManualClock> clock, std::chrono::milliseconds after, int value,
                      std::shared_ptr<Marks> marks) {
    struct Unwound {
        std::shared_ptr<Marks> marks;
        int value;
        ~Unwound() { marks->seen.push_back("unwound " + std::to_string(value)); }
    } unwound{marks, value};
    co_await clock->sleep_until(clock->now() + after);
    marks->seen.push_back("woke " + std::to_string(value));
    co_return value;
}

TEST(Race, FirstToFinishWinsAndADroppedChildIsCancelled) {
    asio::io_context context;
    auto clock = std::make_shared<rt::ManualClock>();
    auto marks = std::make_shared<Marks>();
    auto body = [&]() -> rt::Task<int> {
        rt::Event wake;
        auto slow = co_await rt::start_child(sleeper(clock, 300ms, 1, marks), wake);
        auto fast = co_await rt::start_child(sleeper(clock, 200ms, 2, marks), wake);
        const int first = co_await rt::race(slow, fast, wake, rt::Ties());
        co_return first == 1 ? fast.take() : -1;  // `slow` drops here
    };
    EXPECT_EQ(drive(context, *clock, body()), 2);
    context.restart();
    context.poll();
    EXPECT_EQ(marks->seen, (std::vector<std::string>{"woke 2", "unwound 2", "unwound 1"}));
    EXPECT_EQ(clock->now().time_since_epoch(), 200ms);
}

TEST(Race, TiesFollowTheRandomSourceOrTheFirstWithout) {
    asio::io_context context;
    auto clock = std::make_shared<rt::ManualClock>();
    auto marks = std::make_shared<Marks>();
    auto body = [&](rt::Ties ties) -> rt::Task<int> {
        rt::Event wake;
        auto a = co_await rt::start_child(sleeper(clock, 100ms, 1, marks), wake);
        auto b = co_await rt::start_child(sleeper(clock, 100ms, 2, marks), wake);
        co_return co_await rt::race(a, b, wake, ties);
    };
    EXPECT_EQ(drive(context, *clock, body(rt::Ties())), 0);
    std::vector<int> seeded, again, always_second;
    auto first = rt::seeded_ties(7), second = rt::seeded_ties(7);
    for (int i = 0; i < 16; ++i) seeded.push_back(drive(context, *clock, body(first)));
    for (int i = 0; i < 16; ++i) again.push_back(drive(context, *clock, body(second)));
    EXPECT_EQ(seeded, again);
    EXPECT_NE(std::count(seeded.begin(), seeded.end(), 0), 0);
    EXPECT_NE(std::count(seeded.begin(), seeded.end(), 1), 0);
    EXPECT_EQ(drive(context, *clock, body([] { return false; })), 1);
}

TEST(Watch, ClosesWhenItsSenderGoesWithoutAValue) {
    asio::io_context context;
    auto clock = std::make_shared<rt::ManualClock>();
    auto [sender, receiver] = rt::Watch<std::string>::channel();
    EXPECT_FALSE(receiver.peek());
    EXPECT_FALSE(receiver.closed());
    { auto gone = std::move(sender); }
    EXPECT_TRUE(receiver.closed());
    EXPECT_FALSE(drive(context, *clock, receiver.wait()));

    auto [sender2, receiver2] = rt::Watch<std::string>::channel();
    auto publish = [&, s = std::move(sender2)]() mutable -> rt::Task<int> {
        co_await clock->sleep_until(clock->now() + 50ms);
        s.send("draft");
        co_return 0;
    };
    auto body = [&]() -> rt::Task<std::optional<std::string>> {
        rt::Event wake;
        auto child = co_await rt::start_child(publish(), wake);
        auto value = co_await receiver2.wait();
        co_return value;
    };
    EXPECT_EQ(drive(context, *clock, body()), "draft");
    EXPECT_EQ(receiver2.peek(), "draft");
    EXPECT_FALSE(receiver2.closed());
}

TEST(ManualClock, WakesSleepersInTheOrderOfTheirInstants) {
    asio::io_context context;
    auto clock = std::make_shared<rt::ManualClock>();
    auto marks = std::make_shared<Marks>();
    auto body = [&]() -> rt::Task<int> {
        rt::Event wake;
        auto late = co_await rt::start_child(sleeper(clock, 500ms, 5, marks), wake);
        auto early = co_await rt::start_child(sleeper(clock, 100ms, 1, marks), wake);
        while (!late.finished() || !early.finished()) co_await wake.wait();
        co_return late.take() + early.take();
    };
    EXPECT_EQ(drive(context, *clock, body()), 6);
    EXPECT_EQ(marks->seen[0], "woke 1");
    EXPECT_EQ(clock->now().time_since_epoch(), 500ms);
}

}  // namespace
