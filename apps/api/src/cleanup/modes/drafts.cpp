#include "cleanup/modes/drafts.h"

#include "json_records/records.h"

#include <algorithm>

namespace cleanup::modes::drafts {

std::optional<std::string> draft_key(const ProcessingAttempt& attempt, const vocabulary::Vocabulary& vocabulary,
                                     std::string_view input) {
    try {
        std::string key = "[";
        key += json_records::to_compact(attempt.profile);
        key += ',';
        key += json_records::to_compact(attempt.request.context);
        key += ',';
        key += json_records::to_compact(std::string(input));
        key += ',';
        key += json_records::to_compact(vocabulary);
        key += ',';
        key += std::to_string(attempt.prompt_version);
        key += ',';
        key += json_records::to_compact(attempt.glossary);
        key += ']';
        return key;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> draft_key_for(const ProcessingAttempt& attempt, const vocabulary::Vocabulary& vocabulary) {
    return draft_key(attempt, vocabulary, attempt.raw_text);
}

bool draft_matches(std::string_view key, std::string_view draft_input, const ProcessingAttempt& final_attempt,
                   const vocabulary::Vocabulary& vocabulary) {
    const std::string_view final_text = final_attempt.raw_text;
    if (final_text.size() < draft_input.size() || final_text.substr(0, draft_input.size()) != draft_input) return false;
    if (final_text.size() > draft_input.size()) {
        if (final_text.size() != draft_input.size() + 1) return false;
        const char mark = final_text.back();
        if (mark != '.' && mark != '!' && mark != '?') return false;
    }
    const auto final_key = draft_key(final_attempt, vocabulary, draft_input);
    return final_key && *final_key == key;
}

bool drafts_worth_starting(DraftHistory& history) {
    std::lock_guard lock(history.mutex);
    if (history.reused.size() < 4) return true;
    const auto reuses = static_cast<std::size_t>(std::count(history.reused.begin(), history.reused.end(), true));
    return 2 * reuses >= history.reused.size();
}

void record_reuse(DraftHistory& history, bool reused) {
    std::lock_guard lock(history.mutex);
    if (history.reused.size() >= DraftHistory::kept) history.reused.pop_front();
    history.reused.push_back(reused);
}

}  // namespace cleanup::modes::drafts
