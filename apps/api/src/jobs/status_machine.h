#pragma once
// The job status machine: which moves between statuses are allowed, how a retry cancellation and
// the recovery record combine with a requested move, and the clock rule of `updated_at_ms`.
// Pure functions over records; the store applies them under its index lock.
#include "api_error.h"
#include "jobs/records.h"

#include <cstdint>
#include <string_view>

namespace jobs::disk {

inline constexpr std::string_view retry_canceled_message = "Transcription retry canceled; saved audio is retained.";
inline constexpr std::string_view invalid_transition_message =
    "Invalid job transition; original request and raw transcript are immutable.";

// interrupted, not retryable: what a queued job becomes once its retries are canceled.
api::ApiError retry_canceled_error();
// idempotency_conflict, not retryable: a move the status machine refuses.
api::ApiError invalid_transition_error();

// Same statuses are always allowed; a succeeded job may change only its cleanup; failed and
// succeeded are otherwise final; queued cannot jump to succeeded.
bool move_allowed(const JobStatus& from, const JobStatus& to);

// The larger of the clock and the stored value plus one, stopping at the largest value.
std::uint64_t next_updated_at(std::uint64_t stored, std::uint64_t now_ms);

// What a requested transition does to a stored job.
struct Applied {
    Job job;
    // False: the stored job is the answer as it is (a finished job asked to cancel, a canceled
    // failed job asked to transcribe); nothing is written or announced.
    bool write = true;
};

// Applies `transition` (and the cancel flag) to `stored`: the cancel rules, the recovery record
// to keep (never un-canceled), the status machine check and the new `updated_at_ms`. The
// audio-preparation figures are not touched here. A refused move is the invalid-transition error.
api::Result<Applied> apply_transition(Job stored, JobTransition transition, bool cancel_retries, std::uint64_t now_ms);

}  // namespace jobs::disk
