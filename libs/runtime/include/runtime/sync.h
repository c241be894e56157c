#pragma once
// Asynchronous coordination primitives for tasks on the runtime: a mutex, a counting semaphore and a
// wake-up signal. All of them are safe on an io_context run by several threads.
//
// How they behave under concurrency:
// - Each primitive keeps its state behind one internal std::mutex. That lock is a leaf: it is held for a
//   few memory operations only, never while a task is resumed, user code runs or another lock is taken
//   (the one exception is BroadcastRing, whose ring lock is taken before its Notify's lock).
// - A waiting task is resumed by posting to its own executor, never inline.
// - Waiters are served first come, first served. What a waiter is handed (a guard, a permit, a
//   notify_one wake-up) travels inside the posted completion: if that completion is destroyed without
//   running (its task was abandoned, or its io_context shut down), the handed-over ownership is given
//   back at once, so nothing stays locked and no wake-up is lost.
// - A waiter cancelled through its cancellation slot (terminal, partial or total) leaves the queue at
//   once, takes nothing with it, and its task sees asio's operation_aborted error thrown from the
//   co_await, the way every asio wait reports cancellation.
// - Guards and permits share ownership of the primitive's state, so they may outlive the object that
//   issued them. So does a lock() or acquire() task until its wait begins: it may first run after
//   the primitive went (a detached task starts later). A primitive destroyed while tasks still wait
//   on it aborts those waits.
#include "base/result.h"
#include "runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace rt {

namespace detail {
struct MutexState;
struct SemaphoreState;
struct NotifyState;
}  // namespace detail

// The primitive was closed for good.
struct Closed {
    bool operator==(const Closed&) const = default;
};

// Mutual exclusion between tasks. Waiting for it suspends the task, never the thread.
class AsyncMutex {
public:
    // Ownership of the mutex; the mutex is unlocked when the guard is destroyed or unlock() is called.
    // An empty guard (default-constructed or moved from) owns nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        explicit operator bool() const { return state_ != nullptr; }
        void unlock();

    private:
        friend struct detail::MutexState;
        explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::MutexState> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    Task<Guard> lock();
    std::optional<Guard> try_lock();

private:
    std::shared_ptr<detail::MutexState> state_;
};

// A counting semaphore. Permits are owned objects: they can be moved into whatever holds the
// resource (a queued job, a request) and give their unit back when destroyed.
class Semaphore {
public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

        explicit operator bool() const { return state_ != nullptr; }
        void release();

    private:
        friend struct detail::SemaphoreState;
        explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::SemaphoreState> state_;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Waits for a permit; fails with Closed once the semaphore is closed (also while waiting).
    Task<base::Expected<Permit, Closed>> acquire();
    // Takes a permit only when one is free now; never waits. Nothing once closed.
    std::optional<Permit> try_acquire();
    // Fails every waiting and every later acquire. Permits already out stay valid.
    void close();
    bool is_closed() const;
    std::size_t available() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

// A wake-up signal between tasks.
// - notify_one wakes the longest-waiting task; with no task waiting it stores one permit (at most
//   one), which the next notified() consumes without waiting.
// - notify_waiters wakes every task waiting at that moment and stores nothing. A notified() created
//   before the call counts as waiting even if it is awaited only afterwards, so the pattern
//   "auto wake = n.notified(); check the condition; co_await std::move(wake);" loses no wake-up.
class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    void notify_one();
    void notify_waiters();
    // Not a coroutine: it records the notify_waiters count at the call, the wait begins when awaited.
    Task<void> notified();

private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace rt
