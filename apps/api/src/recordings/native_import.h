#pragma once
// Import of the desktop's retained native audio into the recording store: the audio (and a
// prepared PCM copy when there is a consistent one) is hard-linked, or copied and flushed where
// a link cannot be made, into a staging folder of the import's own, which becomes the final
// folder in one rename. The retained source is never changed, and a resumable upload's folder
// of the same id is never touched. Importing the same recording again answers the saved record.
#include "api_error.h"
#include "recordings/records.h"
#include "recordings/store.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace recordings::native_import {

inline constexpr std::string_view busy_message = "An upload is active; retry importing retained native audio.";
inline constexpr std::string_view conflict_message = "Saved recording ID already exists with different metadata.";
inline constexpr std::string_view incomplete_message = "Native audio is incomplete; the source is retained.";

struct NativePrepared {
    std::filesystem::path path;  // 16 kHz mono s16le PCM
    std::uint64_t byte_length = 0;
};

// A recording of the desktop's capture store, as the desktop hands it over.
struct NativeRecording {
    RecordingMetadata metadata;
    std::filesystem::path source;  // the retained audio file
    std::optional<NativePrepared> prepared;
};

// byte_length + prepared bytes + byte_length / 128 + 16 KiB, saturating.
std::uint64_t reservation_bytes(const NativeRecording& recording);

// `recordings/<id>.importing`: where an import builds the folder it renames into place.
std::filesystem::path staging_path(const std::filesystem::path& recordings_dir, const base::Uuid& id);

// A hard link at `destination` naming `source`; failing that, a copy flushed to the disk.
rt::Task<api::Result<void>> link_or_copy(std::filesystem::path source, std::filesystem::path destination);

rt::Task<api::Result<Recording>> import_native_audio(store::RecordingStore& store, NativeRecording recording);

}  // namespace recordings::native_import
