#pragma once
// Timers for tasks: sleeping, and bounding how long a task may run.
#include "base/result.h"
#include "runtime/task.h"

#include <chrono>
#include <optional>
#include <utility>

namespace rt {

using Duration = std::chrono::steady_clock::duration;

// Suspends the task for `duration` on its own executor. Cancelling the task ends the sleep early with
// asio's operation_aborted error.
Task<void> sleep_for(Duration duration);

// The task ran past its time limit and was cancelled.
struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

namespace detail {

// Runs `work` against a timer: true when it finished first (its exception, if any, is rethrown),
// false when the timer did; then `work` has been cancelled and has finished unwinding.
Task<bool> finishes_within(Duration limit, Task<void> work);

template <class T>
Task<void> keep_result(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

}  // namespace detail

// The task's value, or TimedOut when it does not finish within `limit`. On the timeout the task is
// cancelled through its cancellation slot and this returns once it has unwound; a task that ignores
// cancellation therefore delays the answer until it ends. An exception of the task reaches the caller.
template <class T>
Task<base::Expected<T, TimedOut>> with_timeout(Duration limit, Task<T> task) {
    std::optional<T> value;
    // Awaited into a variable: g++ 12 miscompiles a co_await inside an if condition.
    const bool finished = co_await detail::finishes_within(limit, detail::keep_result(std::move(task), value));
    if (!finished) co_return base::fail(TimedOut{});
    co_return std::move(*value);
}

// As above, for a task without a value.
Task<base::Expected<void, TimedOut>> with_timeout(Duration limit, Task<void> task);

}  // namespace rt
