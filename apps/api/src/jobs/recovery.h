#pragma once
// What becomes of a job found `transcribing` when nothing runs it any more (the process or a
// write stopped in the middle of an attempt): queued again with a retry time, or failed. The
// store opening and the worker's pass apply the same rule.
#include "jobs/records.h"

#include <cstdint>
#include <string_view>

namespace jobs::runtime {

inline constexpr std::string_view interrupted_message =
    "Velloran Sorvane stopped during transcription; saved audio is retained.";

// A cleanup run that ended without storing its outcome (the process stopped, or its writes failed).
inline constexpr std::string_view cleanup_stopped_message =
    "Cleanup worker stopped. The original transcript is available; retry cleanup.";

// The transition to apply to `job` (status transcribing) at `now_ms`. Never fails; the attempt
// count and the cancel flag are never changed.
JobTransition recover_interrupted_job(const Job& job, std::uint64_t now_ms);

// now_ms + delay_ms, stopping at the largest value.
std::uint64_t retry_time(std::uint64_t now_ms, std::uint64_t delay_ms);

}  // namespace jobs::runtime
