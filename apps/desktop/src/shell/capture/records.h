#pragma once
// The records of the desktop's native recording store: `recording.json` of each recording folder
// and the stamp `prepared.json` that says how much of the prepared preview audio is valid.
#include "base/uuid.h"
#include "json_records/descriptor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

inline constexpr std::string_view capture_state_capturing = "capturing";
inline constexpr std::string_view capture_state_complete = "complete";
inline constexpr std::string_view capture_state_interrupted = "interrupted";

// One captured recording. `input_language` and `capture_state` are kept as text: a record edited
// by hand still loads here and is refused where the values matter.
struct Recording {
    base::Uuid id;
    std::uint64_t created_at_ms = 0;
    std::string input_language;
    std::uint64_t duration_ms = 0;
    std::uint64_t byte_length = 0;  // committed length of audio.wav, header included; 0 with no samples
    std::string mime_type;
    std::string capture_state;
    std::uint64_t chunk_count = 0;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    bool operator==(const Recording&) const = default;
};

// What part of prepared.pcm the last commit vouched for.
struct PreparedStamp {
    std::uint64_t source_bytes = 0;  // length of audio.wav at that commit
    std::uint64_t pcm_bytes = 0;
    bool complete = false;  // prepared.pcm was flushed and the capture had ended
    bool operator==(const PreparedStamp&) const = default;
};

}  // namespace storage

template <>
inline constexpr auto json_records::record_fields<storage::Recording> = json_records::record<storage::Recording>(
    "Recording", json_records::field("id", &storage::Recording::id),
    json_records::field("created_at_ms", &storage::Recording::created_at_ms),
    json_records::field("input_language", &storage::Recording::input_language),
    json_records::field("duration_ms", &storage::Recording::duration_ms),
    json_records::field("byte_length", &storage::Recording::byte_length),
    json_records::field("mime_type", &storage::Recording::mime_type),
    json_records::field("capture_state", &storage::Recording::capture_state),
    json_records::field("chunk_count", &storage::Recording::chunk_count),
    json_records::field("sample_rate", &storage::Recording::sample_rate).omit_none(),
    json_records::field("channels", &storage::Recording::channels).omit_none())
                                                                          .lenient();

template <>
inline constexpr auto json_records::record_fields<storage::PreparedStamp> =
    json_records::record<storage::PreparedStamp>("PreparedStamp",
                                                 json_records::field("source_bytes", &storage::PreparedStamp::source_bytes),
                                                 json_records::field("pcm_bytes", &storage::PreparedStamp::pcm_bytes),
                                                 json_records::field("complete", &storage::PreparedStamp::complete));
