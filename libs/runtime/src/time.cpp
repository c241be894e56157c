#include "runtime/time.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

namespace rt {

Task<void> sleep_for(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<bool> finishes_within(Duration limit, Task<void> work) {
    // Both operations complete on one strand: the group cancels the loser from inside the
    // winner's completion, and its cancellation signals are not safe across threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    asio::steady_timer timer(strand, limit);
    // wait_for_one, not the awaitable || operator: that one waits for a success, so a task failing
    // early would be reported as a timeout only when the timer ends.
    auto [order, failure, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, std::move(work), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

}  // namespace detail

Task<base::Expected<void, TimedOut>> with_timeout(Duration limit, Task<void> task) {
    const bool finished = co_await detail::finishes_within(limit, std::move(task));
    if (!finished) co_return base::fail(TimedOut{});
    co_return base::Expected<void, TimedOut>{};
}

}  // namespace rt
