#pragma once
// Work that one task runs side by side: child tasks that end when their handle drops, a wake-up
// event they share, a single-value watch cell, a race of two with an injected random source for
// ties, and a clock that tests can drive by hand.
//
// A task and its children run on one executor; with several threads give them a strand.
#include "runtime/task.h"

#include <asio/redirect_error.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace rt {

using TimePoint = std::chrono::steady_clock::time_point;

// Wakes every task waiting on it; a wake-up with no waiter is kept for the next wait.
class Event {
public:
    Event() : state_(std::make_shared<State>()) {}
    void set() const;
    // Returns once set (the flag is cleared on return). Cancelling the waiting task ends it with
    // operation_aborted.
    Task<void> wait() const;

private:
    struct State {
        std::mutex mutex;
        bool set = false;
        std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    };
    std::shared_ptr<State> state_;
};

namespace detail {
// Throws operation_aborted when the running task was cancelled.
Task<void> throw_if_cancelled();
}  // namespace detail

// Monotonic time and sleeping on it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual Task<void> sleep_until(TimePoint due) = 0;
};
// The steady clock and asio timers.
std::shared_ptr<Clock> system_clock();
// Ends with true once `due` has passed on `clock`: the timer side of a race.
Task<bool> alarm(std::shared_ptr<Clock> clock, TimePoint due);

// A clock that moves only when told. Sleepers wake when `advance` passes their instant.
class ManualClock final : public Clock {
public:
    TimePoint now() override;
    Task<void> sleep_until(TimePoint due) override;
    void advance(std::chrono::steady_clock::duration by);
    // Moves to the earliest sleeper's instant and wakes it; false when nobody sleeps.
    bool advance_to_next();

private:
    struct Sleeper {
        TimePoint due;
        Event wake;
    };
    std::mutex mutex_;
    TimePoint now_{};
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

// Answers true when the first of two ready sides is to be examined first.
using Ties = std::function<bool()>;
// A reproducible source: the same seed gives the same order of draws.
Ties seeded_ties(std::uint64_t seed);

// A task started beside the current one. Its value is kept for `take`; dropping the handle cancels
// the task (through its cancellation slot) and its value is never looked at.
template <class T>
class Child {
public:
    Child() = default;
    // Starts `work` on `executor`; `done` is set when it ends.
    Child(Executor executor, Task<T> work, Event done) : state_(std::make_shared<State>()) {
        state_->done = std::move(done);
        auto state = state_;
        asio::co_spawn(executor, std::move(work),
                       asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr failure, T value) {
                           {
                               std::lock_guard lock(state->mutex);
                               if (failure)
                                   state->failure = failure;
                               else
                                   state->value.emplace(std::move(value));
                               state->finished = true;
                           }
                           state->done.set();
                       }));
    }
    Child(Child&&) noexcept = default;
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Child() { cancel(); }

    bool running() const { return state_ != nullptr; }
    bool finished() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    // The value of a finished child (its exception rethrown); the handle is empty afterwards.
    T take() {
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (state->failure) std::rethrow_exception(state->failure);
        return std::move(*state->value);
    }
    // Cancels a child that has not finished; the handle is empty afterwards.
    void cancel() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (!state->finished) state->cancel.emit(asio::cancellation_type::terminal);
    }

private:
    struct State {
        std::mutex mutex;
        asio::cancellation_signal cancel;
        std::optional<T> value;
        std::exception_ptr failure;
        bool finished = false;
        Event done;
    };
    std::shared_ptr<State> state_;
};

// Starts `work` as a child on the current task's executor.
template <class T>
Task<Child<T>> start_child(Task<T> work, Event done) {
    co_return Child<T>(co_await asio::this_coro::executor, std::move(work), std::move(done));
}

// Which of two children finished first: waits on `wake` until one did; when both did at the same
// check, `ties` picks which is examined first (without a source, the first one). 0 or 1.
template <class A, class B>
Task<int> race(Child<A>& first, Child<B>& second, const Event& wake, const Ties& ties) {
    for (;;) {
        const bool a = first.finished(), b = second.finished();
        if (a && b) co_return (!ties || ties()) ? 0 : 1;
        if (a) co_return 0;
        if (b) co_return 1;
        co_await wake.wait();
    }
}

// A single-value watch cell: one sender publishes at most one value; receivers read it without
// waiting or wait for it. A sender dropped without a value closes the cell.
template <class T>
class Watch {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool closed = false;
        Event changed;
    };

public:
    struct Closed {
        bool operator==(const Closed&) const = default;
    };
    class Receiver;
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() { close(); }
        void send(T value) {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->value.emplace(std::move(value));
            }
            state_->changed.set();
            state_.reset();
        }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->value) state_->closed = true;
            }
            state_->changed.set();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };
    class Receiver {
    public:
        Receiver() = default;
        // The value when there is one; nothing while it is awaited or after the cell closed.
        std::optional<T> peek() const {
            if (!state_) return std::nullopt;
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }
        bool closed() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->closed;
        }
        // The value once sent, or nothing when the sender went without one.
        Task<std::optional<T>> wait() const {
            for (;;) {
                if (!state_) co_return std::nullopt;
                {
                    std::lock_guard lock(state_->mutex);
                    if (state_->value) co_return state_->value;
                    if (state_->closed) co_return std::nullopt;
                }
                co_await state_->changed.wait();
                state_->changed.set();  // other receivers wake too
            }
        }

    private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> channel() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace rt
