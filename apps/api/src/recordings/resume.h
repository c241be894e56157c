#pragma once
// The resumable upload: opening (or resuming, or re-confirming) a session, appending chunks of
// 1 B to 1 MiB at the journal's offset, and finishing with the SHA-256 check. The session lives
// on disk in `upload.json`, so it survives restarts; a chunk's bytes are on the disk before the
// journal counts them. Digests of whole files are computed before the store-wide exclusive lock
// is taken and trusted under it only while the file's identity, size and times are unchanged.
#include "api_error.h"
#include "base/uuid.h"
#include "recordings/records.h"
#include "recordings/store.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace recordings::resume {

inline constexpr std::uint64_t session_lifetime_ms = 604'800'000;  // 7 days, never extended
inline constexpr std::uint64_t max_chunk_bytes = 1'048'576;
inline constexpr std::uint64_t reservation_headroom = 32'768;

inline constexpr std::string_view checkpoint_message =
    "Upload checkpoint changed or expired; reopen the saved-audio upload from byte zero.";
inline constexpr std::string_view digest_format_message = "Upload requires a lowercase SHA-256 source digest.";
inline constexpr std::string_view open_busy_message = "An upload is active; retry shortly.";
inline constexpr std::string_view chunk_size_message = "Upload chunks must contain 1 byte to 1 MiB.";
inline constexpr std::string_view append_maintenance_message = "History maintenance is active.";
inline constexpr std::string_view append_server_slots_message = "Upload slots are full.";
inline constexpr std::string_view append_device_slots_message = "Device upload slots are full.";
inline constexpr std::string_view finish_busy_message = "An upload is active.";
inline constexpr std::string_view digest_mismatch_message =
    "Uploaded audio digest differs from saved source. Reopen the upload from byte zero.";

// idempotency_conflict, retryable: the session presented no longer fits what is stored.
api::ApiError checkpoint_refusal();

// 64 characters, each 0-9 or a-f.
bool is_lowercase_digest(std::string_view digest);

// `upload-session`: visible ASCII, any of the four UUID spellings. `upload-offset`: ASCII digits
// with an optional leading "+", below 2^64.
std::optional<base::Uuid> parse_session_header(std::optional<std::string_view> value);
std::optional<std::uint64_t> parse_offset_header(std::optional<std::string_view> value);

struct Session {
    std::filesystem::path folder;  // the final folder when it exists, else the uploading folder
    Journal journal;
    bool finished = false;  // the final folder exists
};

// The journal of the recording's upload for `session_id`: the checkpoint refusal when it does not
// read, names another session, or (in progress only) has expired. Takes no lock.
rt::Task<api::Result<Session>> load_journal(const store::RecordingStore& store, base::Uuid id, base::Uuid session_id);

// SHA-256 of the whole file through one 64 KiB buffer, as lowercase hex.
rt::Task<api::Result<std::string>> digest_saved_audio(std::filesystem::path audio);

// POST .../upload after the path id was checked against `identity.metadata.id`.
rt::Task<api::Result<UploadStatus>> open_upload(store::RecordingStore& store, Identity identity);

// PATCH .../upload; `chunk` holds at most max_chunk_bytes + 1 bytes of the body.
rt::Task<api::Result<UploadStatus>> append_chunk(store::RecordingStore& store, base::Uuid id, base::Uuid session_id,
                                                 std::uint64_t offset, std::string chunk);

// POST .../upload/finish.
rt::Task<api::Result<UploadStatus>> finish_upload(store::RecordingStore& store, base::Uuid id, base::Uuid session_id);

}  // namespace recordings::resume
