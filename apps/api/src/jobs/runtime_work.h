#pragma once
// The work limits of one runtime: the pending-job count that queue slots hold, the shared work
// pool, the one-permit transcription lane and the device lane of text work. Nothing here waits:
// a caller gets its slot or permits at once or is told no.
#include "api_error.h"
#include "jobs/neighbours.h"
#include "limits/setting.h"
#include "runtime/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace jobs::runtime {

inline constexpr std::string_view text_waiting_message = "Text processing is waiting for queued transcription capacity.";
inline constexpr std::string_view device_busy_message = "Device processing is busy; retry from saved audio/text.";
inline constexpr std::string_view server_busy_message = "Server processing is busy; retry from saved audio/text.";

// One device-lane permit and one of the shared work pool, held by a text-model request.
struct TextPermit : Held {
    using Held::Held;
};

class WorkLimits final : public WorkCapacity {
public:
    // `work_concurrency` pool permits, `device_work_concurrency` device permits, one lane permit,
    // no pending job; the queue is full at `max_pending_jobs`.
    static std::shared_ptr<WorkLimits> create(const limits::setting::Limits& limits);

    // Forced: always, even beyond the maximum (jobs found on disk). Otherwise rate_limited with
    // queue_full_message once the count is at the maximum.
    api::Result<QueueSlot> reserve_queue_slot(bool force) override;
    // The lane permit, then a pool permit; nothing (and the lane given back) when either is taken.
    std::optional<WorkPermit> acquire_work_permit() override;
    // A device permit, then a pool permit. While a transcription waits, text work never takes one
    // of the last two pool permits, so the last stays for the queue.
    api::Result<TextPermit> acquire_text_permit();

    std::uint64_t pending() const { return pending_->load(); }
    std::size_t free_work_permits() const { return work_->available(); }
    const limits::setting::Limits& limits() const { return limits_; }

private:
    explicit WorkLimits(const limits::setting::Limits& limits);

    limits::setting::Limits limits_;
    // Shared with every slot, so a slot may outlive the limits it came from.
    std::shared_ptr<std::atomic<std::uint64_t>> pending_;
    std::shared_ptr<rt::Semaphore> work_;
    std::shared_ptr<rt::Semaphore> device_;
    std::shared_ptr<rt::Semaphore> single_;
};

}  // namespace jobs::runtime
