#pragma once
// The folders of one recording and the reads of them. A recording has a final folder
// `recordings/<id>` (complete or deleted audio) and, while its audio arrives, an uploading folder
// `recordings/<id>.uploading`; the final folder appears only by renaming a complete folder, and
// wins when both exist. Folder names always use the canonical id text, never outside text.
// Nothing here takes a lock.
#include "api_error.h"
#include "base/uuid.h"
#include "recordings/records.h"
#include "recordings/store.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace recordings::folders {

inline constexpr std::string_view not_found_message = "Recording was not found.";
inline constexpr std::string_view audio_not_saved_message =
    "Audio is incomplete or explicitly deleted; upload retained audio before transcription.";
inline constexpr std::string_view invalid_metadata_message =
    "Upload requires nonempty completed/interrupted audio, a valid audio MIME and safe metadata within the "
    "configured byte limit.";

api::ApiError recording_not_found();  // not retryable
api::ApiError audio_not_saved();      // not retryable

std::filesystem::path recording_dir(const std::filesystem::path& recordings_dir, const base::Uuid& id);
std::filesystem::path uploading_path(const std::filesystem::path& recordings_dir, const base::Uuid& id);

// What every new recording must declare: 1 <= byte_length < 2^53 and <= max_upload_bytes;
// created_at_ms and duration_ms below 2^53; a UTF-8 mime_type of 6 to 128 bytes starting with
// "audio/" without C0 or C1 control characters or DEL; a capture that ended (not capturing).
api::Result<void> validate_metadata(const RecordingMetadata& metadata, std::uint64_t max_upload_bytes);

// The recording as stored: the final folder's record unchanged, else the uploading folder's
// record as uploading with the bytes received so far (the journal's offset, bounded by the size
// of "audio"; the size itself when the journal does not read; 0 when its offset is unusable).
rt::Task<api::Result<Recording>> load_upload_state(std::filesystem::path recordings_dir, base::Uuid id);
rt::Task<api::Result<Recording>> load_recording(const store::RecordingStore& store, base::Uuid id);

// A saved recording's audio path, with the prepared copy when it is present and consistent.
// Uploading and deleted recordings, and a final folder without "audio", are audio_not_saved.
rt::Task<api::Result<OpenedAudio>> open_audio(const store::RecordingStore& store, base::Uuid id);

// Every saved recording, newest first (stable for equal creation times). Entries whose names are
// not UUIDs, and recordings whose record is missing or unreadable, are passed over; only a
// failure to list the folder itself fails the listing.
rt::Task<api::Result<std::vector<Recording>>> list_recording_entries(const store::RecordingStore& store);

// ---- steps shared by the writers ----------------------------------------------------------

// "extents.json" of a saved audio of `length` bytes in `folder`, written durably.
rt::Task<api::Result<void>> write_extents(std::filesystem::path folder, std::uint64_t length);
// Makes renames and new entries of `dir` durable (fsync of the folder).
rt::Task<api::Result<void>> sync_folder(std::filesystem::path dir);

// Whether the entry exists, links not followed; other failures are the storage failure.
rt::Task<api::Result<bool>> entry_exists(std::filesystem::path path);

// Removes a folder it names, with everything in it, when discarded (at once, on the discarding
// thread, errors ignored), unless dismissed: what a failed or abandoned upload leaves goes.
class StagingFolder {
public:
    StagingFolder() = default;
    explicit StagingFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    StagingFolder(StagingFolder&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    StagingFolder& operator=(StagingFolder&& other) noexcept;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() { remove_now(); }

    // The folder became the recording (renamed away): nothing is left to remove.
    void dismiss() { folder_.clear(); }

private:
    void remove_now();
    std::filesystem::path folder_;
};

}  // namespace recordings::folders
