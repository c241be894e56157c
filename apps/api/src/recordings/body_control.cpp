#include "recordings/body_control.h"

#include <string>
#include <utility>

namespace recordings::body_control {

class ControlledSource final : public ::http::BodySource {
public:
    ControlledSource(std::unique_ptr<::http::BodySource> inner, std::shared_ptr<ReadControl> control)
        : inner_(std::move(inner)), control_(std::move(control)) {}

    ::http::Frame poll(const std::shared_ptr<::http::Waker>& waker) override {
        std::shared_ptr<::http::Clock> clock;
        std::optional<std::chrono::steady_clock::duration> idle;
        {
            std::lock_guard lock(control_->mutex_);
            if (control_->abandoned_) return ::http::BodyError{::http::BodyError::Kind::io, std::string(abandoned_message)};
            control_->waker_ = waker;
            clock = control_->clock_;
            idle = control_->idle_;
        }
        // A read starts with its first poll; its deadline counts from there.
        if (clock && idle && !deadline_) deadline_ = clock->now() + *idle;

        ::http::Frame frame = inner_->poll(waker);
        if (!std::holds_alternative<::http::Pending>(frame)) {
            deadline_.reset();
            return frame;
        }
        if (deadline_) {
            if (clock->now() >= *deadline_) {
                deadline_.reset();
                return ::http::BodyError{::http::BodyError::Kind::timed_out, std::string(idle_message)};
            }
            if (!timer_ || timer_waker_.lock() != waker) {
                timer_ = clock->timer(waker);
                timer_waker_ = waker;
            }
            timer_->arm(*deadline_);
        }
        return frame;
    }

private:
    std::unique_ptr<::http::BodySource> inner_;
    std::shared_ptr<ReadControl> control_;
    std::optional<::http::Instant> deadline_;
    std::unique_ptr<::http::Timer> timer_;
    std::weak_ptr<::http::Waker> timer_waker_;
};

void ReadControl::arm_idle(std::shared_ptr<::http::Clock> clock, std::chrono::steady_clock::duration idle) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
    idle_ = idle;
}

void ReadControl::abandon() {
    std::shared_ptr<::http::Waker> waker;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        waker = waker_.lock();
    }
    if (waker) waker->wake();
}

::http::Body controlled(::http::Body body, std::shared_ptr<ReadControl> control) {
    return ::http::Body(std::make_unique<ControlledSource>(body.take_source(), std::move(control)));
}

}  // namespace recordings::body_control
