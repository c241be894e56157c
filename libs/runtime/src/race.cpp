#include "runtime/race.h"

#include <algorithm>
#include <random>

namespace rt {

void Event::set() const {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->set = true;
        waiters.swap(state_->waiters);
    }
    for (auto& timer : waiters) {
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

Task<void> Event::wait() const {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, TimePoint::max());
    {
        std::lock_guard lock(state_->mutex);
        if (state_->set) {
            state_->set = false;
            co_return;
        }
        state_->waiters.push_back(timer);
    }
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    {
        std::lock_guard lock(state_->mutex);
        state_->set = false;
        auto& list = state_->waiters;
        list.erase(std::remove(list.begin(), list.end(), timer), list.end());
    }
    co_await detail::throw_if_cancelled();
}

namespace detail {
Task<void> throw_if_cancelled() {
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
    }
}
}  // namespace detail

namespace {
class SystemClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    Task<void> sleep_until(TimePoint due) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, due);
        co_await timer.async_wait(asio::use_awaitable);
    }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

Task<bool> alarm(std::shared_ptr<Clock> clock, TimePoint due) {
    co_await clock->sleep_until(due);
    co_return true;
}

TimePoint ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

Task<void> ManualClock::sleep_until(TimePoint due) {
    auto sleeper = std::make_shared<Sleeper>();
    sleeper->due = due;
    {
        std::lock_guard lock(mutex_);
        if (due <= now_) co_return;
        sleepers_.push_back(sleeper);
    }
    try {
        co_await sleeper->wake.wait();
    } catch (...) {
        std::lock_guard lock(mutex_);
        sleepers_.erase(std::remove(sleepers_.begin(), sleepers_.end(), sleeper), sleepers_.end());
        throw;
    }
}

void ManualClock::advance(std::chrono::steady_clock::duration by) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                           [this](const auto& s) { return s->due > now_; });
        due.assign(split, sleepers_.end());
        sleepers_.erase(split, sleepers_.end());
    }
    for (auto& sleeper : due) sleeper->wake.set();
}

bool ManualClock::advance_to_next() {
    TimePoint next;
    {
        std::lock_guard lock(mutex_);
        if (sleepers_.empty()) return false;
        next = (*std::min_element(sleepers_.begin(), sleepers_.end(),
                                  [](const auto& a, const auto& b) { return a->due < b->due; }))
                   ->due;
    }
    advance(next - now());
    return true;
}

Ties seeded_ties(std::uint64_t seed) {
    auto engine = std::make_shared<std::mt19937_64>(seed);
    return [engine] { return ((*engine)() & 1u) == 0; };
}

}  // namespace rt
