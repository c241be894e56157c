#include "runtime/sync.h"

#include "waiters.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace rt {
namespace detail {

struct MutexState : WaitCore<AsyncMutex::Guard> {
    bool locked = false;  // stays true while ownership passes straight from one holder to the next waiter

    static AsyncMutex::Guard guard_for(const std::shared_ptr<MutexState>& state) { return AsyncMutex::Guard(state); }

    static std::optional<AsyncMutex::Guard> try_take(const std::shared_ptr<MutexState>& state) {
        {
            std::lock_guard lock(state->mutex);
            if (state->locked) return std::nullopt;
            state->locked = true;
        }
        return guard_for(state);
    }

    static void release(const std::shared_ptr<MutexState>& state) {
        Node next;
        {
            std::lock_guard lock(state->mutex);
            next = state->unlink_front();
            if (!next) {
                state->locked = false;
                return;
            }
        }
        next->resume({}, guard_for(state));
    }
};

struct SemaphoreState : WaitCore<base::Expected<Semaphore::Permit, Closed>> {
    explicit SemaphoreState(std::size_t permits) : available(permits) {}

    std::size_t available;  // never above zero while a waiter is queued: a returned unit goes to it
    bool closed = false;

    static Semaphore::Permit permit_for(const std::shared_ptr<SemaphoreState>& state) {
        return Semaphore::Permit(state);
    }

    static std::optional<Semaphore::Permit> try_take(const std::shared_ptr<SemaphoreState>& state) {
        {
            std::lock_guard lock(state->mutex);
            if (state->closed || state->available == 0) return std::nullopt;
            --state->available;
        }
        return permit_for(state);
    }

    static void release(const std::shared_ptr<SemaphoreState>& state) {
        Node next;
        {
            std::lock_guard lock(state->mutex);
            next = state->unlink_front();
            if (!next) {
                ++state->available;
                return;
            }
        }
        next->resume({}, permit_for(state));
    }
};

// What a woken notified() carries until its task runs. A notify_one wake-up (or a consumed permit)
// whose task never runs is passed on to the next waiter, as if it had not been taken.
class NotifyTicket {
public:
    NotifyTicket() = default;
    explicit NotifyTicket(const std::shared_ptr<NotifyState>& state) : state_(state) {}
    NotifyTicket(NotifyTicket&& other) noexcept : state_(std::exchange(other.state_, {})) {}
    NotifyTicket& operator=(NotifyTicket&&) = delete;
    ~NotifyTicket();

    void consume() { state_.reset(); }

private:
    std::weak_ptr<NotifyState> state_;
};

struct NotifyState : WaitCore<NotifyTicket> {
    bool permit = false;
    std::uint64_t broadcasts = 0;  // notify_waiters calls so far

    static void notify_one(const std::shared_ptr<NotifyState>& state) {
        Node next;
        {
            std::lock_guard lock(state->mutex);
            next = state->unlink_front();
            if (!next) {
                state->permit = true;
                return;
            }
        }
        next->resume({}, NotifyTicket(state));
    }
};

NotifyTicket::~NotifyTicket() {
    if (auto state = state_.lock()) NotifyState::notify_one(state);
}

struct DeliverNotify {
    template <class Handler>
    void operator()(Handler&& handler, std::error_code error, NotifyTicket&& ticket) const {
        ticket.consume();
        std::move(handler)(error);
    }
};

}  // namespace detail

// ---- AsyncMutex

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
    if (auto state = std::move(state_)) detail::MutexState::release(state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return detail::MutexState::try_take(state_); }

namespace {

// As acquire_from below: the task owns the state until its wait begins.
Task<AsyncMutex::Guard> lock_from(std::shared_ptr<detail::MutexState> state) {
    using Guard = AsyncMutex::Guard;
    if (auto guard = detail::MutexState::try_take(state)) co_return std::move(*guard);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Guard)>(
        detail::start_wait<Guard>(std::move(state),
                                  [](const std::shared_ptr<detail::MutexState>& s) -> std::optional<Guard> {
                                      if (s->locked) return std::nullopt;
                                      s->locked = true;
                                      return detail::MutexState::guard_for(s);
                                  }),
        asio::use_awaitable);
}

}  // namespace

Task<AsyncMutex::Guard> AsyncMutex::lock() { return lock_from(state_); }

// ---- Semaphore

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    if (auto state = std::move(state_)) detail::SemaphoreState::release(state);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() { return detail::SemaphoreState::try_take(state_); }

namespace {

// The task owns the state until its wait begins, so an acquire may start after the semaphore that
// made it went (a detached task's first step runs later); the queued wait holds it no longer.
Task<base::Expected<Semaphore::Permit, Closed>> acquire_from(std::shared_ptr<detail::SemaphoreState> state) {
    using Outcome = base::Expected<Semaphore::Permit, Closed>;
    if (auto permit = detail::SemaphoreState::try_take(state)) co_return std::move(*permit);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Outcome)>(
        detail::start_wait<Outcome>(std::move(state),
                                    [](const std::shared_ptr<detail::SemaphoreState>& s) -> std::optional<Outcome> {
                                        if (s->closed) return Outcome(base::fail(Closed{}));
                                        if (s->available == 0) return std::nullopt;
                                        --s->available;
                                        return Outcome(detail::SemaphoreState::permit_for(s));
                                    }),
        asio::use_awaitable);
}

}  // namespace

Task<base::Expected<Semaphore::Permit, Closed>> Semaphore::acquire() { return acquire_from(state_); }

void Semaphore::close() {
    std::list<detail::SemaphoreState::Node> waiting;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        waiting = state_->unlink_all();
    }
    for (auto& waiter : waiting) waiter->resume({}, base::fail(Closed{}));
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

// ---- Notify

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() = default;

void Notify::notify_one() { detail::NotifyState::notify_one(state_); }

void Notify::notify_waiters() {
    std::list<detail::NotifyState::Node> waiting;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->broadcasts;
        waiting = state_->unlink_all();
    }
    for (auto& waiter : waiting) waiter->resume({}, detail::NotifyTicket());
}

Task<void> Notify::notified() {
    std::uint64_t seen;
    {
        std::lock_guard lock(state_->mutex);
        seen = state_->broadcasts;
    }
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        detail::start_wait<detail::NotifyTicket, detail::DeliverNotify>(
            state_,
            [seen](const std::shared_ptr<detail::NotifyState>& s) -> std::optional<detail::NotifyTicket> {
                if (s->broadcasts != seen) return std::optional<detail::NotifyTicket>(std::in_place);
                if (!s->permit) return std::nullopt;
                s->permit = false;
                return std::optional<detail::NotifyTicket>(std::in_place, s);
            }),
        asio::use_awaitable);
}

}  // namespace rt
