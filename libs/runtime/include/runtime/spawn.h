#pragma once
// Detached tasks: started and left to run on their own.
#include "runtime/task.h"

#include <asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace rt {

namespace detail {
// Logs to stderr what escaped a detached task; never throws.
void report_detached_failure(std::string_view what, std::exception_ptr failure) noexcept;
}  // namespace detail

// Starts `task` on `executor` without waiting for it. An exception that escapes the task is logged to
// stderr (with `what` naming the task) and goes no further; its value, if any, is dropped.
template <class T>
void spawn(Executor executor, Task<T> task, std::string_view what = "detached task") {
    asio::co_spawn(std::move(executor), std::move(task), [what = std::string(what)](std::exception_ptr failure, auto&&...) {
        if (failure) detail::report_detached_failure(what, failure);
    });
}

}  // namespace rt
