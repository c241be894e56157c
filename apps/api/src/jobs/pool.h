#pragma once
// Internal to the job code: running blocking work on the runtime's blocking pool.
#include "runtime/runtime.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace jobs::detail {

// Runs `work` on the blocking pool; nothing when it threw or could not run.
template <class F>
auto on_pool(F work) -> rt::Task<std::optional<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    // Named before it is awaited: g++ 12 destroys a capturing lambda written inside co_await twice.
    auto guarded = [work = std::move(work)]() mutable -> std::optional<R> {
        try {
            return std::optional<R>(work());
        } catch (...) {
            return std::nullopt;
        }
    };
    try {
        co_return co_await rt::blocking(std::move(guarded));
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace jobs::detail
