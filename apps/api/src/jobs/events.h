#pragma once
// The job-status event ring: every durable job change gets the next sequence number and a
// snapshot, the last 256 are kept, and a consumer asks for everything after its cursor. A cursor
// the ring can no longer answer (it lagged, or saved jobs were removed since) is told "gap" and
// rebuilds its view from the folder. Numbers start at 0 with every opening and are never stored.
#include "jobs/records.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace jobs::disk {

using JobSnapshot = std::shared_ptr<const Job>;

struct JobEvent {
    std::uint64_t sequence = 0;
    JobSnapshot job;
};

struct EventsSince {
    std::uint64_t sequence = 0;  // the consumer's next cursor
    bool gap = false;            // events after the cursor are lost: rebuild from the folder
    std::vector<JobSnapshot> jobs;  // oldest first; empty on a gap
};

class JobEvents {
public:
    static constexpr std::size_t capacity = 256;

    void push(JobSnapshot job);
    EventsSince since(std::uint64_t cursor) const;
    // Read without the lock.
    std::uint64_t current_sequence() const { return sequence_.load(std::memory_order_acquire); }
    // Declares every earlier cursor stale, taking a number of its own that no event carries.
    void invalidate();

private:
    std::atomic<std::uint64_t> sequence_{0};
    mutable std::mutex mutex_;  // ring and floor; sequence changes only under it
    std::deque<JobEvent> ring_;
    std::uint64_t floor_ = 0;
};

}  // namespace jobs::disk
