#pragma once
// Runs a task on a context only the calling thread runs, under a manual clock: whenever nothing
// can run, the clock moves to its next sleeper. For tests of timed coroutines.
#include "runtime/task.h"
#include "runtime/time.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace rt::testing {

// The task's value; its exception is thrown again, and a task that can never finish throws.
template <class T>
T drive(asio::io_context& context, ManualClock& clock, Task<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    for (;;) {
        context.restart();
        context.poll();
        if (out || failure) break;
        if (!clock.advance_to_next()) break;
    }
    if (failure) std::rethrow_exception(failure);
    if (!out) throw std::runtime_error("the task never finished");
    return std::move(*out);
}

}  // namespace rt::testing
