#pragma once
// A value created once per cell, on first demand, by an initialiser that may fail.
//
// - However many tasks ask at once, one initialiser runs at a time, in the task of the caller that
//   got the cell's one-permit gate; the others wait at the gate, first come, first served.
// - Success: the value is stored, the cell is set for good and the gate is closed, which wakes every
//   waiting caller; each gets the same value.
// - Failure: the error goes to the caller whose initialiser failed, nothing of the attempt stays, and
//   the gate passes to the next waiting caller, who runs its own initialiser (as does any later call).
// - A caller abandoned while its initialiser runs (cancelled, or its task destroyed) gives the gate
//   back the same way.
// - Once set, reading costs one atomic load and a shared_ptr copy: no lock, no waiting.
#include "base/result.h"
#include "runtime/task.h"
#include "runtime/sync.h"

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

namespace rt {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, or null while the cell is empty.
    std::shared_ptr<T> get() const {
        if (!set_.load(std::memory_order_acquire)) return nullptr;
        return value_;
    }

    // `init` is called with no arguments and returns a Task of an expected-like result whose value is
    // a T or a std::shared_ptr<T> (which must not be null).
    template <class Init>
    auto get_or_try_init(Init init)
        -> Task<base::Expected<std::shared_ptr<T>, typename std::invoke_result_t<Init&>::value_type::error_type>> {
        using Outcome = typename std::invoke_result_t<Init&>::value_type;
        if (auto value = get()) co_return value;

        auto permit = co_await gate_.acquire();
        // The gate is closed only after the value is stored, so a refused permit means it is there.
        if (auto value = get()) co_return value;

        Outcome outcome = co_await init();
        if (!outcome) co_return base::fail(std::move(outcome.error()));  // the permit goes back on return
        if constexpr (std::is_same_v<std::decay_t<decltype(*outcome)>, std::shared_ptr<T>>)
            value_ = std::move(*outcome);
        else
            value_ = std::make_shared<T>(std::move(*outcome));
        set_.store(true, std::memory_order_release);
        gate_.close();
        co_return value_;
    }

private:
    std::atomic<bool> set_{false};
    std::shared_ptr<T> value_;  // written once, before set_; read only after set_
    Semaphore gate_{1};
};

}  // namespace rt
