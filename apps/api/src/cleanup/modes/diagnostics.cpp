#include "cleanup/modes/diagnostics.h"

#include <algorithm>

namespace cleanup::modes {

bool Diagnostics::is_empty() const {
    return processing_ms == 0 && original_sentences == 0 && !local_capacity_exhausted && !reused_draft &&
           !prepared_at_release && !fallback_used && !original_used && !first_response_ms && !response_complete_ms &&
           !input_tokens && !output_tokens && !thought_tokens && !served_by && !delivery && model_attempts.empty();
}

namespace diagnostics {

std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void mark_timed_out(Diagnostics& record) {
    for (auto& attempt : record.model_attempts) {
        if (attempt.state != "pending" && attempt.state != "timed_out") continue;
        attempt.state = "timed_out";
        attempt.elapsed_ms =
            record.processing_ms > attempt.started_after_ms ? record.processing_ms - attempt.started_after_ms : 0;
        attempt.error = api::ErrorCode::provider_timeout;
    }
}

std::chrono::milliseconds run_time_budget(const ModeProfile& profile,
                                          std::optional<std::chrono::milliseconds> fallback_delay) {
    using std::chrono::milliseconds;
    const milliseconds a = fallback_delay ? *fallback_delay + milliseconds(2000) : milliseconds(0);
    const milliseconds p(profile.polish_timeout_ms.value_or(3000));
    milliseconds c = p;
    if (profile.fallback_model) {
        const milliseconds f =
            profile.fallback_after_ms ? milliseconds(*profile.fallback_after_ms) + milliseconds(2000) : milliseconds(3500);
        c = std::max(p, f);
    }
    return std::max(a, c);
}

}  // namespace diagnostics
}  // namespace cleanup::modes
