#pragma once
// The monotonic clock of request deadlines, injectable so tests can move time by hand.
#include "http/waker.h"
#include "runtime/task.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace http {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// One re-armable deadline: once the armed instant has passed, the waker is woken (once per
// arming). Used by one reader at a time.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void arm(Instant deadline) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual std::unique_ptr<Timer> timer(std::weak_ptr<Waker> waker) = 0;
};

// The steady clock, with timers on the runtime's executor.
std::shared_ptr<Clock> steady_clock(rt::Executor executor);

// A clock that moves only when told to; timers that fall due are woken by `advance`. Made with
// std::make_shared, since its timers keep it alive.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
public:
    ManualClock() = default;

    Instant now() const override;
    std::unique_ptr<Timer> timer(std::weak_ptr<Waker> waker) override;
    void advance(Duration by);
    // Timers armed and not yet fired: lets a test wait until a reader has parked.
    std::size_t armed_timers() const;

private:
    struct Entry;
    class ManualTimer;
    mutable std::mutex mutex_;
    Instant now_{};
    std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace http
