// The process-wide change notice: what a subscription counts as seen, and waking a waiting one.
#include "lib/data_changes.h"

#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

TEST(DataChanges, a_subscription_counts_only_changes_after_it_was_made) {
    lib::notify_data_changed();
    auto subscription = lib::subscribe_data_changed();
    EXPECT_FALSE(subscription.changed());
    const std::uint64_t before = lib::data_change_generation();
    for (int i = 0; i < 3; ++i) lib::notify_data_changed();
    EXPECT_EQ(lib::data_change_generation(), before + 3);
    EXPECT_TRUE(subscription.changed());

    // Three changes are taken at once, and a later subscription sees none of them.
    rt::Runtime runtime(1);
    EXPECT_EQ(rt::block_on(runtime, subscription.next()), before + 3);
    EXPECT_FALSE(subscription.changed());
    EXPECT_FALSE(lib::subscribe_data_changed().changed());
}

TEST(DataChanges, a_waiting_subscriber_is_woken_by_a_change_from_another_thread) {
    rt::Runtime runtime(2);
    auto first = lib::subscribe_data_changed();
    auto second = lib::subscribe_data_changed();
    auto woken_first = asio::co_spawn(runtime.executor(), first.next(), asio::use_future);
    auto woken_second = asio::co_spawn(runtime.executor(), second.next(), asio::use_future);
    std::thread raiser([] { lib::notify_data_changed(); });
    raiser.join();
    ASSERT_EQ(woken_first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(woken_second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(woken_first.get(), woken_second.get());
}

}  // namespace
