#include "http/clock.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <optional>

namespace http {
namespace {

class SteadyTimer final : public Timer {
public:
    SteadyTimer(rt::Executor executor, std::weak_ptr<Waker> waker) : timer_(executor), waker_(std::move(waker)) {}

    void arm(Instant deadline) override {
        // Re-arming an already armed instant keeps the pending wait.
        if (armed_ && *armed_ == deadline) return;
        armed_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([waker = waker_](std::error_code error) {
            if (error) return;
            if (auto strong = waker.lock()) strong->wake();
        });
    }

private:
    asio::steady_timer timer_;
    std::weak_ptr<Waker> waker_;
    std::optional<Instant> armed_;
};

class SteadyClock final : public Clock {
public:
    explicit SteadyClock(rt::Executor executor) : executor_(std::move(executor)) {}
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Timer> timer(std::weak_ptr<Waker> waker) override {
        return std::make_unique<SteadyTimer>(executor_, std::move(waker));
    }

private:
    rt::Executor executor_;
};

}  // namespace

std::shared_ptr<Clock> steady_clock(rt::Executor executor) { return std::make_shared<SteadyClock>(std::move(executor)); }

struct ManualClock::Entry {
    std::weak_ptr<Waker> waker;
    std::optional<Instant> deadline;
};

class ManualClock::ManualTimer final : public Timer {
public:
    ManualTimer(std::shared_ptr<ManualClock> clock, std::shared_ptr<Entry> entry)
        : clock_(std::move(clock)), entry_(std::move(entry)) {}

    void arm(Instant deadline) override {
        bool due = false;
        {
            std::lock_guard lock(clock_->mutex_);
            if (deadline <= clock_->now_) {
                due = true;
                entry_->deadline.reset();
            } else {
                entry_->deadline = deadline;
            }
        }
        if (due)
            if (auto waker = entry_->waker.lock()) waker->wake();
    }

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Entry> entry_;
};

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::unique_ptr<Timer> ManualClock::timer(std::weak_ptr<Waker> waker) {
    auto entry = std::make_shared<Entry>(Entry{std::move(waker), std::nullopt});
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const auto& e) { return e.expired(); });
        entries_.push_back(entry);
    }
    return std::make_unique<ManualTimer>(shared_from_this(), std::move(entry));
}

void ManualClock::advance(Duration by) {
    std::vector<std::shared_ptr<Waker>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        for (auto& weak : entries_) {
            auto entry = weak.lock();
            if (!entry || !entry->deadline || *entry->deadline > now_) continue;
            entry->deadline.reset();
            if (auto waker = entry->waker.lock()) due.push_back(std::move(waker));
        }
    }
    for (auto& waker : due) waker->wake();
}

std::size_t ManualClock::armed_timers() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& weak : entries_)
        if (auto entry = weak.lock(); entry && entry->deadline) ++count;
    return count;
}

}  // namespace http
