#pragma once
// Deleting a recording's audio while keeping its record: "recording.json" becomes a tombstone
// (audio state deleted) in the final folder before anything is removed, then the audio, the
// prepared copy, the cloud upload state and the transient PCM conversions go, and so does an
// uploading folder. A recording that had only an uploading folder gets its final folder by the
// rename of a complete tombstone folder, so a failure never leaves an empty final folder that
// would refuse the id for good. Repeating a deletion succeeds.
#include "api_error.h"
#include "base/uuid.h"
#include "recordings/store.h"
#include "runtime/task.h"

#include <filesystem>
#include <string_view>

namespace recordings::deletion {

inline constexpr std::string_view busy_message = "An upload is active; retry deletion later.";

// `recordings/<id>.deleting`: where the tombstone of a recording without a final folder is built.
std::filesystem::path tombstone_staging_path(const std::filesystem::path& recordings_dir, const base::Uuid& id);

// ".cloud-<uuid>.pcm" or ".inference-<uuid>.pcm" with the UUID in canonical lowercase form.
bool is_transient_pcm_name(std::string_view name);

rt::Task<api::Result<void>> delete_recording(store::RecordingStore& store, base::Uuid id);

}  // namespace recordings::deletion
