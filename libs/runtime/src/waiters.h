#pragma once
// Waiter bookkeeping shared by the primitives (private to the runtime library).
//
// A waiter is one suspended operation: its completion handler and the executor it resumes on. It is
// owned by the primitive's FIFO queue while it waits; whoever takes it out of the queue, under the
// primitive's lock, is the one that completes it, exactly once, after releasing the lock. The
// cancellation handler only holds weak references, so a waiter that was already handed its value is
// left alone, and a waiter never keeps its primitive alive.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace rt::detail {

template <class Value>
class Waiter {
public:
    virtual ~Waiter() = default;
    // Posts the completion to the waiter's executor. Call once, with no lock held. When the posted
    // completion is destroyed without running, `value` is destroyed with it and gives back whatever
    // it owns.
    virtual void resume(std::error_code error, Value value) = 0;

    bool linked = false;  // guarded by the owning WaitCore's mutex
    typename std::list<std::shared_ptr<Waiter>>::iterator position;
};

// The lock and the FIFO queue of one primitive; the primitive's state derives from it and guards its
// own fields with the same mutex.
template <class Value>
struct WaitCore {
    using Node = std::shared_ptr<Waiter<Value>>;

    WaitCore() = default;
    WaitCore(const WaitCore&) = delete;
    WaitCore& operator=(const WaitCore&) = delete;

    // A primitive that goes away with tasks still waiting aborts their waits rather than leaving them
    // suspended for ever.
    ~WaitCore() {
        auto orphans = std::move(waiters);
        for (auto& waiter : orphans) {
            waiter->linked = false;
            waiter->resume(asio::error::operation_aborted, Value{});
        }
    }

    void link(const Node& waiter) {
        waiter->position = waiters.insert(waiters.end(), waiter);
        waiter->linked = true;
    }
    void unlink(Waiter<Value>& waiter) {
        waiter.linked = false;
        waiters.erase(waiter.position);
    }
    Node unlink_front() {
        if (waiters.empty()) return nullptr;
        Node front = std::move(waiters.front());
        waiters.pop_front();
        front->linked = false;
        return front;
    }
    std::list<Node> unlink_all() {
        for (auto& waiter : waiters) waiter->linked = false;
        return std::move(waiters);
    }

    std::mutex mutex;
    std::list<Node> waiters;
};

// Hands the value to an ordinary handler: handler(error, value).
struct DeliverValue {
    template <class Handler, class Value>
    void operator()(Handler&& handler, std::error_code error, Value&& value) const {
        std::move(handler)(error, std::forward<Value>(value));
    }
};

template <class Value, class Handler, class Deliver>
class HandlerWaiter final : public Waiter<Value> {
public:
    explicit HandlerWaiter(Handler handler)
        : handler_(std::move(handler)),
          // Outstanding work keeps the waiter's io_context from running out while it waits.
          executor_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {
    }

    void resume(std::error_code error, Value value) override {
        auto executor = std::move(executor_);
        asio::post(executor, [handler = std::move(handler_), error, value = std::move(value)]() mutable {
            Deliver{}(std::move(handler), error, std::move(value));
        });
    }

private:
    Handler handler_;
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        executor_;
};

template <class Value>
struct CancelWaiter {
    std::weak_ptr<WaitCore<Value>> core;
    std::weak_ptr<Waiter<Value>> waiter;

    void operator()(asio::cancellation_type_t type) {
        constexpr auto honoured = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                  asio::cancellation_type::total;
        if ((type & honoured) == asio::cancellation_type::none) return;
        auto owner = core.lock();
        auto self = waiter.lock();
        if (!owner || !self) return;
        {
            std::lock_guard lock(owner->mutex);
            if (!self->linked) return;  // already handed its value; it resumes normally
            owner->unlink(*self);
        }
        self->resume(asio::error::operation_aborted, Value{});
    }
};

// The initiation of a wait. Under the state's lock `decide(state)` either returns the value the waiter
// gets now, or nothing, in which case the waiter joins the queue and listens to its cancellation slot.
// It is consumed when it runs: the suspended coroutine keeps the initiation object, and a strong
// reference left in it would keep the primitive alive through its own waiters.
template <class State, class Value, class Decide, class Deliver = DeliverValue>
struct StartWait {
    std::shared_ptr<State> state;
    Decide decide;

    template <class Handler>
    void operator()(Handler&& handler) && {
        using Concrete = HandlerWaiter<Value, std::decay_t<Handler>, Deliver>;
        auto owner = std::move(state);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Concrete>(std::forward<Handler>(handler));
        std::optional<Value> now;
        {
            std::lock_guard lock(owner->mutex);
            if (auto value = decide(owner)) now.emplace(std::move(*value));
            if (!now) {
                owner->link(waiter);
                if (slot.is_connected())
                    slot.template emplace<CancelWaiter<Value>>(
                        CancelWaiter<Value>{std::shared_ptr<WaitCore<Value>>(owner), waiter});
                return;
            }
        }
        waiter->resume({}, std::move(*now));
    }
};

template <class Value, class Deliver = DeliverValue, class State, class Decide>
StartWait<State, Value, Decide, Deliver> start_wait(std::shared_ptr<State> state, Decide decide) {
    return {std::move(state), std::move(decide)};
}

}  // namespace rt::detail
