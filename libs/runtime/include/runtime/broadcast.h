#pragma once
// A bounded broadcast channel: every receiver sees every event sent after it subscribed, in order, as
// long as it keeps up. The ring keeps the last `capacity` events; a receiver that falls further behind
// is told how many it missed and continues from the oldest event still kept. Sending never waits.
// Closing (or destroying the ring) ends the receivers once they have taken what is left.
//
// Lock order: the ring lock, then the lock inside its Notify; both are held only for memory work.
#include "base/result.h"
#include "runtime/task.h"
#include "runtime/sync.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace rt {

struct RecvError {
    enum class Kind { lagged, closed };
    Kind kind = Kind::closed;
    std::uint64_t missed = 0;  // events dropped before this receiver saw them (lagged only)

    bool lagged() const { return kind == Kind::lagged; }
    bool closed() const { return kind == Kind::closed; }
};

template <class T>
class BroadcastRing {
    struct State {
        explicit State(std::size_t capacity) : capacity(std::max<std::size_t>(1, capacity)) {}

        std::mutex mutex;
        const std::size_t capacity;
        std::deque<T> events;     // oldest first
        std::uint64_t first = 0;  // sequence number of events.front()
        std::uint64_t next = 0;   // sequence number the next event gets
        bool closed = false;
        Notify sent;  // notify_waiters after each send and on close
    };

public:
    // One subscriber's position in the ring. Move-only; one recv() at a time.
    class Receiver {
    public:
        Receiver() = default;

        // The next event; lagged (with the number missed) when the ring dropped events this receiver
        // had not taken, after which it continues from the oldest kept event; closed once the ring is
        // closed and nothing is left for it.
        Task<base::Expected<T, RecvError>> recv() {
            for (;;) {
                std::optional<base::Expected<T, RecvError>> outcome;
                Task<void> sent;
                {
                    std::lock_guard lock(state_->mutex);
                    outcome = take_locked();
                    // Taken under the ring lock, so a send after this check always wakes the wait.
                    if (!outcome) sent = state_->sent.notified();
                }
                if (outcome) co_return std::move(*outcome);
                co_await std::move(sent);
            }
        }

    private:
        friend class BroadcastRing;
        explicit Receiver(std::shared_ptr<State> state, std::uint64_t position)
            : state_(std::move(state)), position_(position) {}

        std::optional<base::Expected<T, RecvError>> take_locked() {
            State& s = *state_;
            if (position_ < s.first) {
                RecvError lag{RecvError::Kind::lagged, s.first - position_};
                position_ = s.first;
                return base::fail(lag);
            }
            if (position_ < s.next) return s.events[static_cast<std::size_t>(position_++ - s.first)];
            if (s.closed) return base::fail(RecvError{RecvError::Kind::closed, 0});
            return std::nullopt;
        }

        std::shared_ptr<State> state_;
        std::uint64_t position_ = 0;
    };

    explicit BroadcastRing(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
    BroadcastRing(const BroadcastRing&) = delete;
    BroadcastRing& operator=(const BroadcastRing&) = delete;
    ~BroadcastRing() { close(); }

    // A receiver that sees the events sent from now on.
    Receiver subscribe() {
        std::lock_guard lock(state_->mutex);
        return Receiver(state_, state_->next);
    }

    // Keeps the event for the receivers, dropping the oldest when the ring is full. Ignored once closed.
    void send(T event) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return;
            state_->events.push_back(std::move(event));
            ++state_->next;
            if (state_->events.size() > state_->capacity) {
                state_->events.pop_front();
                ++state_->first;
            }
        }
        state_->sent.notify_waiters();
    }

    void close() {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return;
            state_->closed = true;
        }
        state_->sent.notify_waiters();
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace rt
