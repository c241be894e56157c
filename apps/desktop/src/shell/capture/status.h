#pragma once
// The native recorder's status as the pages read it (capture_status, capture_start, capture_stop,
// the drain answer quit_ready reads, the tamble-capture-status event). The recorder keeps one
// across recordings, so the page can still read how the last one ended.
#include "base/uuid.h"
#include "json_records/descriptor.h"
#include "json_records/records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace shell::recorder {

struct CaptureStatus {
    bool active = false;
    std::optional<base::Uuid> id;   // the running or last recording; kept after it ends
    std::uint64_t elapsed = 0;      // ms: since the start while live, else the committed duration
    std::uint64_t saved_bytes = 0;  // committed length of audio.wav
    std::optional<std::string> error;  // the last capture or storage failure
    float rms = 0;   // written in the float's own shortest form; a non-finite level as null
    float peak = 0;
    std::uint64_t level_sequence = 0;  // level updates since the start, to tell new readings apart
    bool drain_confirmed = false;      // the last recording's audio is confirmed complete on disk
    bool listening = false;  // a non-zero sample arrived, or 2 s passed without one
    bool operator==(const CaptureStatus&) const = default;
};

// One compact object, every key always present, in the record's order. Writing cannot fail: a
// non-finite level is written as null rather than refused.
inline std::string to_vec(const CaptureStatus& status) { return json_records::to_compact(status); }

}  // namespace shell::recorder

template <>
inline constexpr auto json_records::record_fields<shell::recorder::CaptureStatus> =
    json_records::record<shell::recorder::CaptureStatus>(
        "CaptureStatus", json_records::field("active", &shell::recorder::CaptureStatus::active),
        json_records::field("id", &shell::recorder::CaptureStatus::id),
        json_records::field("elapsed", &shell::recorder::CaptureStatus::elapsed),
        json_records::field("saved_bytes", &shell::recorder::CaptureStatus::saved_bytes),
        json_records::field("error", &shell::recorder::CaptureStatus::error),
        json_records::field("rms", &shell::recorder::CaptureStatus::rms),
        json_records::field("peak", &shell::recorder::CaptureStatus::peak),
        json_records::field("level_sequence", &shell::recorder::CaptureStatus::level_sequence),
        json_records::field("drain_confirmed", &shell::recorder::CaptureStatus::drain_confirmed),
        json_records::field("listening", &shell::recorder::CaptureStatus::listening));
