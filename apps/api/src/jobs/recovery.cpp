#include "jobs/recovery.h"

#include "jobs/status_machine.h"

#include <limits>
#include <string>

namespace jobs::runtime {

std::uint64_t retry_time(std::uint64_t now_ms, std::uint64_t delay_ms) {
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    return now_ms > largest - delay_ms ? largest : now_ms + delay_ms;
}

JobTransition recover_interrupted_job(const Job& job, std::uint64_t now_ms) {
    RecognitionRecovery recovery = job.recovery.value_or(RecognitionRecovery{});
    if (recovery.attempts_started == 0) return JobTransition{Queued{}, std::move(recovery)};

    auto interrupted = api::ApiError::make(api::ErrorCode::interrupted, std::string(interrupted_message), true);
    recovery.failures.push_back(RecognitionFailure{recovery.attempts_started, now_ms, interrupted});
    recovery.waiting_for_capacity = false;
    if (recovery.canceled) {
        recovery.next_retry_at_ms.reset();
        return JobTransition{Failed{disk::retry_canceled_error()}, std::move(recovery)};
    }
    if (recovery.attempts_started > 2) {
        recovery.next_retry_at_ms.reset();
        return JobTransition{Failed{std::move(interrupted)}, std::move(recovery)};
    }
    recovery.next_retry_at_ms = retry_time(now_ms, recovery.attempts_started < 2 ? 2000 : 5000);
    return JobTransition{Queued{}, std::move(recovery)};
}

}  // namespace jobs::runtime
