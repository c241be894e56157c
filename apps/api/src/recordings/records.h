#pragma once
// The records of a recording folder: `recording.json` (Recording), `upload.json` (Journal, with
// the upload's Identity), `extents.json` (a bare array of Extent), `gemini-upload.json` (the
// cloud file upload's Checkpoint), the answer of the resumable upload routes (UploadStatus), and
// what opening a recording's audio hands out (OpenedAudio).
// Record files are compact JSON in the declared key order; readers refuse undeclared keys except
// in Journal, which skips them.
#include "base/uuid.h"
#include "json_records/descriptor.h"
#include "providers/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace recordings {

enum class CaptureState : std::uint8_t { capturing, complete, interrupted };
enum class StorageLocation : std::uint8_t { browser, self_hosted_server };

struct RecordingMetadata {
    base::Uuid id;
    std::uint64_t created_at_ms = 0;
    std::string mime_type;
    std::uint64_t byte_length = 0;
    std::uint64_t duration_ms = 0;
    providers::InputLanguage input_language = providers::InputLanguage::en;
    CaptureState capture_state = CaptureState::complete;

    bool operator==(const RecordingMetadata&) const = default;
};

// The audio is still arriving. A stored record always says 0; readers derive the real count.
struct Uploading {
    std::uint64_t received_bytes = 0;
    bool operator==(const Uploading&) const = default;
};
struct Saved {
    bool operator==(const Saved&) const = default;
};
// The audio was removed on request; the record stays as a tombstone.
struct Deleted {
    bool operator==(const Deleted&) const = default;
};
using AudioState = std::variant<Uploading, Saved, Deleted>;

struct Recording {
    RecordingMetadata metadata;
    StorageLocation storage = StorageLocation::self_hosted_server;
    AudioState audio;

    bool operator==(const Recording&) const = default;
};

// What a resumable upload carries: the declared metadata and the SHA-256 of the whole audio.
struct Identity {
    RecordingMetadata metadata;
    std::string sha256;

    bool operator==(const Identity&) const = default;
};

// Where a resumable file upload to a cloud speech service stands, so that a later attempt resumes
// it. `binding` ties it to one audio, key, MIME type and service; `file` is the service's
// description of the finished file (none while the upload is unfinished).
struct Checkpoint {
    std::string binding;
    std::string location;
    std::string name;
    std::uint64_t expires_at_ms = 0;
    std::optional<nlohmann::json> file;

    bool operator==(const Checkpoint&) const = default;
};

// The Checkpoint's file in the recording's folder; deleting the audio removes it too.
inline constexpr std::string_view checkpoint_file_name = "gemini-upload.json";

// The checkpoint of a resumable upload; `offset` bytes of "audio" are accepted.
struct Journal {
    Identity identity;
    base::Uuid session_id;
    std::uint64_t offset = 0;
    std::uint64_t expires_at_ms = 0;

    bool operator==(const Journal&) const = default;
};

struct Extent {
    std::uint64_t sequence = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t byte_length = 0;

    bool operator==(const Extent&) const = default;
};

// The answer of opening, appending to and finishing a resumable upload.
struct UploadStatus {
    base::Uuid session_id;
    std::uint64_t offset = 0;
    std::uint64_t expires_at_ms = 0;
    bool saved = false;
    std::string sha256;

    bool operator==(const UploadStatus&) const = default;
};

// "prepared.pcm" when "prepared.json" names its exact, non-zero, even size.
struct PreparedAudio {
    std::filesystem::path path;
    std::uint64_t byte_length = 0;

    bool operator==(const PreparedAudio&) const = default;
};

struct OpenedAudio {
    RecordingMetadata metadata;
    std::filesystem::path audio_path;  // "audio" of the final folder
    std::optional<PreparedAudio> prepared;

    bool operator==(const OpenedAudio&) const = default;
};

inline constexpr std::uint64_t extent_bytes = 65'536;

// The extents of a saved audio of `length` bytes: full 64 KiB pieces, the last one shorter.
inline std::vector<Extent> extents_of(std::uint64_t length) {
    std::vector<Extent> extents;
    extents.reserve(static_cast<std::size_t>(length / extent_bytes + 1));
    for (std::uint64_t i = 0; i * extent_bytes < length; ++i) {
        const std::uint64_t offset = i * extent_bytes;
        extents.push_back(Extent{i, offset, std::min(extent_bytes, length - offset)});
    }
    return extents;
}

}  // namespace recordings

namespace json_records {

template <>
inline constexpr auto enum_words<recordings::CaptureState> =
    words("CaptureState", {"capturing", "complete", "interrupted"});
template <>
inline constexpr auto enum_words<recordings::StorageLocation> =
    words("StorageLocation", {"browser", "self_hosted_server"});

template <>
inline constexpr auto record_fields<recordings::RecordingMetadata> = record<recordings::RecordingMetadata>(
    "RecordingMetadata", field("id", &recordings::RecordingMetadata::id),
    field("created_at_ms", &recordings::RecordingMetadata::created_at_ms),
    field("mime_type", &recordings::RecordingMetadata::mime_type),
    field("byte_length", &recordings::RecordingMetadata::byte_length),
    field("duration_ms", &recordings::RecordingMetadata::duration_ms),
    field("input_language", &recordings::RecordingMetadata::input_language),
    field("capture_state", &recordings::RecordingMetadata::capture_state));

template <>
inline constexpr auto record_fields<recordings::Uploading> = record<recordings::Uploading>(
    "variant AudioState::Uploading", field("received_bytes", &recordings::Uploading::received_bytes));
template <>
inline constexpr auto record_fields<recordings::Saved> = record<recordings::Saved>("variant AudioState::Saved");
template <>
inline constexpr auto record_fields<recordings::Deleted> = record<recordings::Deleted>("variant AudioState::Deleted");
template <>
inline constexpr auto tagged_enum<recordings::AudioState> =
    tagged<recordings::AudioState>("state", "AudioState", alternative<recordings::Uploading>("uploading"),
                                   alternative<recordings::Saved>("saved"), alternative<recordings::Deleted>("deleted"));

template <>
inline constexpr auto record_fields<recordings::Recording> = record<recordings::Recording>(
    "Recording", field("metadata", &recordings::Recording::metadata), field("storage", &recordings::Recording::storage),
    field("audio", &recordings::Recording::audio));

template <>
inline constexpr auto record_fields<recordings::Identity> = record<recordings::Identity>(
    "Identity", field("metadata", &recordings::Identity::metadata), field("sha256", &recordings::Identity::sha256));

// Undeclared keys are read over; a missing or null `file` is none, written back as null.
template <>
inline constexpr auto record_fields<recordings::Checkpoint> =
    record<recordings::Checkpoint>("Checkpoint", field("binding", &recordings::Checkpoint::binding),
                                   field("location", &recordings::Checkpoint::location),
                                   field("name", &recordings::Checkpoint::name),
                                   field("expires_at_ms", &recordings::Checkpoint::expires_at_ms),
                                   field("file", &recordings::Checkpoint::file))
        .lenient();

// A journal written by a later version may carry more keys; they are read over, not refused.
template <>
inline constexpr auto record_fields<recordings::Journal> =
    record<recordings::Journal>("Journal", field("identity", &recordings::Journal::identity),
                                field("session_id", &recordings::Journal::session_id),
                                field("offset", &recordings::Journal::offset),
                                field("expires_at_ms", &recordings::Journal::expires_at_ms))
        .lenient();

template <>
inline constexpr auto record_fields<recordings::Extent> =
    record<recordings::Extent>("Extent", field("sequence", &recordings::Extent::sequence),
                               field("byte_offset", &recordings::Extent::byte_offset),
                               field("byte_length", &recordings::Extent::byte_length));

template <>
inline constexpr auto record_fields<recordings::UploadStatus> = record<recordings::UploadStatus>(
    "UploadStatus", field("session_id", &recordings::UploadStatus::session_id),
    field("offset", &recordings::UploadStatus::offset),
    field("expires_at_ms", &recordings::UploadStatus::expires_at_ms), field("saved", &recordings::UploadStatus::saved),
    field("sha256", &recordings::UploadStatus::sha256));

}  // namespace json_records
