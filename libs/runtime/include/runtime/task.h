#pragma once
// The task type alone, for headers that only declare coroutines: cheaper to include than the runtime.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace rt {

template <class T>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

}  // namespace rt
