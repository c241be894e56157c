#pragma once
// Internal to the job code: running a piece of blocking work on the runtime's blocking pool.
#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace jobs::detail {

// Runs `work` on the blocking pool; nothing when it threw or could not run. g++ 12 destroys a
// capturing lambda twice when it is written inside a co_await expression, so the lambda that
// rt::blocking would build there is named here first.
template <class F>
auto on_pool(F work) -> rt::Task<std::optional<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    auto run = [work = std::move(work)]() mutable -> rt::Task<std::optional<R>> {
        try {
            co_return std::optional<R>(work());
        } catch (...) {
            co_return std::nullopt;
        }
    };
    try {
        auto spawned = asio::co_spawn(rt::blocking_pool().get_executor(), std::move(run), asio::use_awaitable);
        co_return co_await std::move(spawned);
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace jobs::detail
