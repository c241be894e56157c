#pragma once
// Early drafts: the identity of a draft's request, when a final request may take a draft's
// answer, and the history that says whether drafts are worth starting.
#include "cleanup/modes/records.h"
#include "vocabulary/records.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cleanup::modes::drafts {

// The compact JSON array [profile, context, input, vocabulary, prompt version, glossary].
std::optional<std::string> draft_key(const ProcessingAttempt& attempt, const vocabulary::Vocabulary& vocabulary,
                                     std::string_view input);
std::optional<std::string> draft_key_for(const ProcessingAttempt& attempt, const vocabulary::Vocabulary& vocabulary);

// The final request is the draft's own, its transcript the draft's input or that input followed by
// one ".", "!" or "?".
bool draft_matches(std::string_view key, std::string_view draft_input, const ProcessingAttempt& final_attempt,
                   const vocabulary::Vocabulary& vocabulary);

// The last ten reuse decisions, oldest first, shared by every live request.
struct DraftHistory {
    static constexpr std::size_t kept = 10;
    std::mutex mutex;
    std::deque<bool> reused;
};
// True with fewer than four decisions, else when at least half of them reused their draft.
bool drafts_worth_starting(DraftHistory& history);
void record_reuse(DraftHistory& history, bool reused);

}  // namespace cleanup::modes::drafts
