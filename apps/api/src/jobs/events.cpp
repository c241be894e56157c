#include "jobs/events.h"

#include <utility>

namespace jobs::disk {

void JobEvents::push(JobSnapshot job) {
    std::lock_guard lock(mutex_);
    const std::uint64_t number = sequence_.load(std::memory_order_relaxed) + 1;
    sequence_.store(number, std::memory_order_release);
    ring_.push_back(JobEvent{number, std::move(job)});
    while (ring_.size() > capacity) ring_.pop_front();
}

EventsSince JobEvents::since(std::uint64_t cursor) const {
    std::lock_guard lock(mutex_);
    EventsSince answer;
    answer.sequence = sequence_.load(std::memory_order_relaxed);
    // A cursor at the largest value cannot be followed by a dropped event.
    const bool dropped_between = !ring_.empty() && cursor != UINT64_MAX && ring_.front().sequence > cursor + 1;
    if (floor_ > cursor || dropped_between) {
        answer.gap = true;
        return answer;
    }
    for (const auto& event : ring_)
        if (event.sequence > cursor) answer.jobs.push_back(event.job);
    return answer;
}

void JobEvents::invalidate() {
    std::lock_guard lock(mutex_);
    floor_ = sequence_.load(std::memory_order_relaxed) + 1;
    sequence_.store(floor_, std::memory_order_release);
}

}  // namespace jobs::disk
