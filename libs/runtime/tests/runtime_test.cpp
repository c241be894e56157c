#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
