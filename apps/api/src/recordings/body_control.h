#pragma once
// Control over an upload body's reads from outside the reading task: an idle deadline on every
// read from some point on (each read may wait that long for data, measured from its start), and
// abandoning the reads when the other half of an upload has already failed.
#include "http/body.h"
#include "http/clock.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace recordings::body_control {

inline constexpr std::string_view idle_message = "upload body idle deadline";
inline constexpr std::string_view abandoned_message = "upload abandoned";

class ReadControl {
public:
    // From the next read on, a read that waits longer than `idle` for data fails with timed_out.
    void arm_idle(std::shared_ptr<::http::Clock> clock, std::chrono::steady_clock::duration idle);
    // The read in progress and every later one fail with an io error.
    void abandon();

private:
    friend class ControlledSource;
    std::mutex mutex_;
    std::shared_ptr<::http::Clock> clock_;
    std::optional<std::chrono::steady_clock::duration> idle_;
    bool abandoned_ = false;
    std::weak_ptr<::http::Waker> waker_;
};

// `body` read under `control`.
::http::Body controlled(::http::Body body, std::shared_ptr<ReadControl> control);

}  // namespace recordings::body_control
