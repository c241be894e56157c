#include "jobs/status_machine.h"

#include <limits>
#include <string>
#include <utility>

namespace jobs::disk {

api::ApiError retry_canceled_error() {
    return api::ApiError::make(api::ErrorCode::interrupted, std::string(retry_canceled_message), false);
}

api::ApiError invalid_transition_error() {
    return api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(invalid_transition_message), false);
}

bool move_allowed(const JobStatus& from, const JobStatus& to) {
    // Equal records have equal JSON values: every field is written, and the writer is one-to-one.
    if (from == to) return true;
    if (std::holds_alternative<Queued>(from)) return !std::holds_alternative<Succeeded>(to);
    if (std::holds_alternative<Transcribing>(from)) return true;
    if (const auto* done = std::get_if<Succeeded>(&from)) {
        const auto* next = std::get_if<Succeeded>(&to);
        return next && next->result.transcript == done->result.transcript;
    }
    return false;  // failed: only the identical status
}

std::uint64_t next_updated_at(std::uint64_t stored, std::uint64_t now_ms) {
    const std::uint64_t after = stored == std::numeric_limits<std::uint64_t>::max() ? stored : stored + 1;
    return std::max(now_ms, after);
}

api::Result<Applied> apply_transition(Job stored, JobTransition transition, bool cancel_retries, std::uint64_t now_ms) {
    JobStatus next = std::move(transition.status);
    if (cancel_retries) {
        if (is_final(stored.status)) return Applied{std::move(stored), false};
        // A running attempt keeps running; only its later retries go.
        if (std::holds_alternative<Transcribing>(stored.status)) next = Transcribing{};
    }

    const bool stored_canceled = stored.recovery && stored.recovery->canceled;
    RecognitionRecovery recovery;
    if (transition.recovery)
        recovery = std::move(*transition.recovery);
    else if (stored.recovery)
        recovery = *stored.recovery;
    recovery.canceled = recovery.canceled || cancel_retries || stored_canceled;

    if (recovery.canceled) {
        if (std::holds_alternative<Queued>(next))
            next = Failed{retry_canceled_error()};
        else if (std::holds_alternative<Failed>(stored.status) && std::holds_alternative<Transcribing>(next))
            return Applied{std::move(stored), false};
        recovery.next_retry_at_ms.reset();
        recovery.waiting_for_capacity = false;
    }

    if (!move_allowed(stored.status, next)) return base::fail(invalid_transition_error());

    stored.recovery = std::move(recovery);
    stored.status = std::move(next);
    stored.updated_at_ms = next_updated_at(stored.updated_at_ms, now_ms);
    return Applied{std::move(stored), true};
}

}  // namespace jobs::disk
