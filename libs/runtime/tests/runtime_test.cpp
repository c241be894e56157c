#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

rt::Task<std::pair<std::thread::id, std::thread::id>> hop_to_pool_and_back() {
    std::thread::id pool_thread;
    co_await rt::blocking([&] { pool_thread = std::this_thread::get_id(); return 0; });
    co_return std::pair{pool_thread, std::this_thread::get_id()};
}

TEST(Runtime, blocking_work_runs_off_the_executor_and_resumes_on_it) {
    rt::Runtime runtime(1);
    std::thread::id executor_thread;
    rt::block_on(runtime, [&]() -> rt::Task<int> {
        executor_thread = std::this_thread::get_id();
        co_return 0;
    }());
    auto [pool_thread, resumed_on] = rt::block_on(runtime, hop_to_pool_and_back());
    EXPECT_NE(pool_thread, executor_thread);
    EXPECT_EQ(resumed_on, executor_thread);
}

TEST(Runtime, an_exception_in_blocking_io_work_is_the_background_task_failure) {
    rt::Runtime runtime(1);
    auto result = rt::block_on(runtime, []() -> rt::Task<base::IoResult<int>> {
        co_return co_await rt::blocking_io([]() -> base::IoResult<int> { throw std::runtime_error("boom"); });
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "background task failed");
}

}  // namespace

namespace {

// g++ 12 once destroyed lambda captures twice when the lambda was built inside the co_await
// expression; a shared_ptr capture shows it as a wrong use count (or a crash).
TEST(Runtime, blocking_work_releases_its_captures_exactly_once) {
    rt::Runtime runtime(1);
    auto shared = std::make_shared<std::string>("kept");
    for (int i = 0; i < 50; ++i) {
        auto value = rt::block_on(runtime, [](std::shared_ptr<std::string> held) -> rt::Task<std::string> {
            auto work = [held] { return *held; };
            co_return co_await rt::blocking(std::move(work));
        }(shared));
        EXPECT_EQ(value, "kept");
        auto io = rt::block_on(runtime, [](std::shared_ptr<std::string> held) -> rt::Task<base::IoResult<std::size_t>> {
            auto work = [held]() -> base::IoResult<std::size_t> { return held->size(); };
            co_return co_await rt::blocking_io(std::move(work));
        }(shared));
        EXPECT_EQ(io.value(), 4u);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace

namespace {

// The pool thread must let go of the caller's io_context once it has posted the completion:
// a runtime destroyed right after its last task used to crash a pool thread still tearing down.
TEST(Runtime, a_runtime_can_go_as_soon_as_its_blocking_work_has_answered) {
    for (int i = 0; i < 200; ++i) {
        rt::Runtime runtime(1);
        auto value = rt::block_on(runtime, []() -> rt::Task<int> {
            auto work = [] { return 7; };
            co_return co_await rt::blocking(std::move(work));
        }());
        EXPECT_EQ(value, 7);
    }
}

}  // namespace

namespace {

rt::Task<void> runtime_test_await_pool(std::function<int()> work) { (void)co_await rt::blocking(std::move(work)); }

// A task stopped while its blocking work runs: the work still posts its completion to the
// runtime and uses what its owner lent it, so the runtime may not go before that.
TEST(Runtime, stopping_waits_for_blocking_work_still_running) {
    for (int i = 0; i < 20; ++i) {
        auto runtime = std::make_unique<rt::Runtime>(1);
        auto lent = std::make_unique<std::atomic<int>>(0);
        std::promise<void> began;
        std::atomic<bool> stopping{false};
        auto work = [&began, &stopping, owned = lent.get()] {
            began.set_value();
            while (!stopping.load()) std::this_thread::yield();
            // Still busy while the owner stops: the owner must wait for this.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            owned->store(7);
            return 0;
        };
        rt::spawn(runtime->executor(), runtime_test_await_pool(std::move(work)), "held on the pool");
        began.get_future().wait();
        stopping.store(true);
        runtime->stop();
        EXPECT_EQ(lent->load(), 7) << "round " << i;
        runtime.reset();
    }
}

}  // namespace
