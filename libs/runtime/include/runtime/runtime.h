#pragma once
// The asynchronous runtime: one io_context run by a few threads for tasks and timers, and a
// separate blocking pool for file, process and other work that may wait. Executor threads never
// wait on the disk; they hand such work to `blocking` and are resumed when it ends.
#include "base/result.h"
#include "runtime/task.h"

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

// The error code that a blocking task which could not run, or ended abnormally, reports.
const std::error_category& runtime_category();
enum class RuntimeError { background_task_failed = 1 };
std::error_code make_error_code(RuntimeError e);

// Process-wide blocking pool, created on first use.
asio::thread_pool& blocking_pool();

class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor();
    asio::io_context& context() { return context_; }
    // Stops the executors and joins their threads, then waits until the blocking work its tasks
    // started has handed back its completion; pending tasks are dropped.
    void stop();

private:
    asio::io_context context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Runs `work` on the blocking pool and resumes the awaiting task on its own executor.
// `work` returns a value; a thrown exception is rethrown in the awaiting task.
//
// The lambdas below are named before they are awaited: g++ 12 destroys a capturing lambda
// twice when it is written inside a co_await expression. Callers must do the same.
namespace detail {

// Threads inside a post to a runtime's io_context from outside it. Asio signals the io_context's
// condition variable after the completion is queued, so the awaiting task may resume and its
// runtime go before the post returns; a runtime waits for this to fall to zero before it goes.
std::atomic<int>& completions_posting();

// Work that a runtime's task handed to another thread (the blocking pool) and whose completion
// is not posted back yet, counted per io_context. A stopping runtime waits for it to end, so a
// late post never reaches a runtime that has gone, nor the objects its owner lent to the work.
class OutsideWork final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit OutsideWork(asio::execution_context& context) : asio::execution_context::service(context) {}
    void begin();
    void end();
    void wait_until_none();

private:
    void shutdown() override {}
    std::mutex mutex_;
    std::condition_variable none_;
    std::size_t count_ = 0;
};

// One piece of outside work, from its start on the task's thread until it is let go after the post.
class OutsideWorkHold {
public:
    explicit OutsideWorkHold(OutsideWork& work) : work_(&work) { work_->begin(); }
    OutsideWorkHold(OutsideWorkHold&& other) noexcept : work_(std::exchange(other.work_, nullptr)) {}
    OutsideWorkHold(const OutsideWorkHold&) = delete;
    OutsideWorkHold& operator=(const OutsideWorkHold&) = delete;
    OutsideWorkHold& operator=(OutsideWorkHold&&) = delete;
    ~OutsideWorkHold() { release(); }
    void release() {
        if (auto* work = std::exchange(work_, nullptr)) work->end();
    }

private:
    OutsideWork* work_;
};

}  // namespace detail

// Counts work about to leave `executor`'s runtime until the hold is released (after the work
// posted its completion back): call it where the work starts, on the task's own thread.
template <class E>
detail::OutsideWorkHold hold_outside_work(const E& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    return detail::OutsideWorkHold(asio::use_service<detail::OutsideWork>(context));
}

// Posts `completion` to `executor` from a thread that is not one of its runtime's (the blocking
// pool, a library's own thread), counted so that the runtime outlives the post.
template <class E, class F>
void post_from_outside(const E& executor, F completion) {
    detail::completions_posting().fetch_add(1, std::memory_order_relaxed);
    asio::post(executor, std::move(completion));
    detail::completions_posting().fetch_sub(1, std::memory_order_release);
}

namespace detail {

// Runs the work on the pool, then posts the completion to the awaiting task's executor. After
// that post the pool thread holds nothing of the caller's io_context (no work guard), so a
// runtime may be destroyed as soon as its tasks have finished.
template <class R, class F>
struct BlockingInitiation {
    asio::thread_pool* pool = nullptr;  // none: the blocking pool
    template <class Handler>
    void operator()(Handler handler, F work) const {
        auto executor = asio::get_associated_executor(handler);
        auto hold = rt::hold_outside_work(executor);
        auto run = [work = std::move(work), handler = std::move(handler), executor, hold = std::move(hold)]() mutable {
            std::exception_ptr failure;
            std::optional<R> value;
            try {
                // The work and its captures end here, before the caller can resume.
                F once = std::move(work);
                value.emplace(once());
            } catch (...) {
                failure = std::current_exception();
            }
            auto complete = [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                std::move(handler)(failure, std::move(value));
            };
            rt::post_from_outside(executor, std::move(complete));
            hold.release();
        };
        asio::post(pool ? *pool : blocking_pool(), std::move(run));
    }
};

}  // namespace detail

template <class F>
auto blocking(F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "blocking work returns a value");
    detail::BlockingInitiation<R, F> initiation;
    auto pending = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        initiation, asio::use_awaitable, std::move(work));
    std::optional<R> value = co_await std::move(pending);
    co_return std::move(*value);
}

// As `blocking`, on a pool of the caller's (a dedicated thread for long waits that must not pin
// the blocking pool's threads).
template <class F>
auto blocking_on(asio::thread_pool& pool, F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "blocking work returns a value");
    detail::BlockingInitiation<R, F> initiation{&pool};
    auto pending = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        initiation, asio::use_awaitable, std::move(work));
    std::optional<R> value = co_await std::move(pending);
    co_return std::move(*value);
}

// As `blocking`, for work that returns an IoResult: an exception inside the work, or a task
// that could not run, becomes the "background task failed" error instead of escaping.
template <class F>
auto blocking_io(F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto guarded = [work = std::move(work)]() mutable -> R {
        try {
            return work();
        } catch (...) {
            return base::fail(make_error_code(RuntimeError::background_task_failed));
        }
    };
    try {
        R result = co_await blocking(std::move(guarded));
        co_return result;
    } catch (...) {
        co_return base::fail(make_error_code(RuntimeError::background_task_failed));
    }
}

// Runs a task to its end from a thread outside the runtime (start-up code, tests) and returns
// its value. Never call it from an executor thread of the same runtime.
template <class T>
T block_on(Executor executor, Task<T> task) {
    auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
    return future.get();
}

template <class T>
T block_on(Runtime& runtime, Task<T> task) {
    return block_on(runtime.executor(), std::move(task));
}

}  // namespace rt

template <>
struct std::is_error_code_enum<rt::RuntimeError> : std::true_type {};
