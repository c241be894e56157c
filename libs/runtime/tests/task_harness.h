#pragma once
// Helpers for driving tasks in tests.
//
// Ordering tests run on a Stepper: an io_context that only the test thread runs, so "run everything
// that can run now" is exact and a task that is still pending after it is suspended for certain.
// Race tests use an rt::Runtime with several threads and wait for futures.
#include "runtime/runtime.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt::testing {

class Stepper {
public:
    Executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }

    // Runs every handler that is ready, including those they make ready, then returns.
    void settle() {
        context_.restart();
        context_.poll();
    }

private:
    asio::io_context context_;
};

// The outcome of a task started with `start`: `done` turns true when it ends.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
};

// Starts `task` on `executor`; `slot` (unconnected by default) reaches it with cancellation.
template <class T>
auto start(Executor executor, Task<T> task, asio::cancellation_slot slot = {}) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto outcome = std::make_shared<Outcome<Value>>();
    auto finish = [outcome](std::exception_ptr failure, auto&&... value) {
        outcome->failure = failure;
        if (!failure) {
            if constexpr (sizeof...(value) == 0)
                outcome->value.emplace(true);
            else
                outcome->value.emplace(std::move(value)...);
        }
        outcome->done = true;
    };
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(slot, std::move(finish)));
    return outcome;
}

// Runs every task at once on `executor` (from a thread outside it) and returns their values in order.
template <class T>
std::vector<T> run_all(Executor executor, std::vector<Task<T>> tasks) {
    std::vector<std::future<T>> futures;
    futures.reserve(tasks.size());
    for (auto& task : tasks) futures.push_back(asio::co_spawn(executor, std::move(task), asio::use_future));
    std::vector<T> values;
    values.reserve(futures.size());
    for (auto& future : futures) values.push_back(future.get());
    return values;
}

// Suspends the calling task and lets others run before it goes on.
inline Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// True when the failure is asio's "operation aborted", the way cancelled waits end.
inline bool is_aborted(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

}  // namespace rt::testing
