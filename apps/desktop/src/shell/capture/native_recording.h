#pragma once
// A recording of the desktop capture store as the transcription side takes it (the local API's
// metadata, the path of audio.wav and the prepared 16 kHz audio when there is some), and the
// reverse: a recording the API's store keeps, in the desktop's record shape. The record always
// comes from the recorder thread, which alone knows which recording is live and repairs stale
// ones; these loads block on it, so callers on the runtime run them on its blocking pool.
#include "base/result.h"
#include "base/uuid.h"
#include "recordings/native_import.h"
#include "recordings/records.h"
#include "shell/capture/recorder.h"
#include "shell/capture/records.h"

#include <string>
#include <string_view>

namespace shell::transcription {

inline constexpr std::string_view recording_not_found_message = "Recording not found.";
inline constexpr std::string_view stop_before_transcription_message = "Stop recording before transcription.";
inline constexpr std::string_view preview_not_ready_message = "Prepared preview is not available yet.";
inline constexpr std::string_view invalid_recording_metadata_message = "Invalid recording metadata.";

// Final (`preview` false): a recording no longer captured, with its prepared audio when the stored
// stamp vouches for it. Preview: the live capture counting every sample so far, prepared audio
// required.
base::Expected<recordings::native_import::NativeRecording, std::string> load_native_recording(
    const recorder::RecorderHandle& recorder, const base::Uuid& id, bool preview);

// The desktop record as the API's metadata: chunk_count, sample_rate and channels dropped, the
// language and the capture state held to their known words.
base::Expected<recordings::RecordingMetadata, std::string> metadata_of(const storage::Recording& record);

}  // namespace shell::transcription

namespace shell {

inline constexpr std::string_view invalid_retained_metadata_message = "Invalid retained metadata.";

// A recording only the API's store keeps, in the desktop shape: one chunk, rate and channels
// unknown.
base::Expected<storage::Recording, std::string> recording_from_metadata(const recordings::RecordingMetadata& metadata);

}  // namespace shell
