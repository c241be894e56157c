#pragma once
// One version of one dictation's text as a transcript-history record: the source transcript the
// recogniser produced (kind "original") or a version derived from it ("edited", "cleaned",
// "corrected") that names its source and its parent.
//
// Pure functions of their arguments: no state, no logging, any thread.
#include "account_sync/setting_wire.h"
#include "base/uuid.h"

#include <cstdint>
#include <string>
#include <variant>

namespace account_sync::history_wire {

using json::Checked;
using json::Value;

struct SourceTranscript {
    std::string text;
    base::Uuid attempt_id;
    std::uint64_t recorded_at_ms = 0;
    std::string input_language;  // en, he, mixed
    wire::OutputLanguage output_language;
    wire::ModelSelection selection;
    bool operator==(const SourceTranscript&) const = default;
};

struct DerivedVersion {
    std::string kind;  // edited, cleaned, corrected
    std::string text;
    base::Uuid original_record_id;
    base::Uuid parent_record_id;
    std::uint64_t created_at_ms = 0;
    bool operator==(const DerivedVersion&) const = default;
};

using HistoryRecord = std::variant<SourceTranscript, DerivedVersion>;

inline constexpr std::size_t max_record_bytes = 784384;
inline constexpr std::size_t max_text_bytes = 524288;
inline constexpr std::size_t max_text_chars = 131072;

Checked<HistoryRecord> validate_history_record(const Value& value);
Value encode_history_record(const HistoryRecord& record);

}  // namespace account_sync::history_wire
