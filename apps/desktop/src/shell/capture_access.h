#pragma once
// What the shell core needs of the native recorder thread and the desktop capture store
// (`native-recordings` in Data): the recorder's status and a recording's committed length. The
// capture subsystem provides the real one; until it runs, the recorder is unavailable.
#include "base/result.h"
#include "base/uuid.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view recorder_unavailable_message = "Native recorder is unavailable.";
inline constexpr std::string_view recording_storage_failed_message = "Recording storage failed; saved audio is retained.";

struct RecorderStatus {
    bool active = false;
    std::optional<base::Uuid> id;
};

// The part of a recording's record that reading its audio needs, as stored.
struct CommittedRecording {
    std::uint64_t byte_length = 0;  // committed bytes of audio.wav, its 80-byte header included
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
};

class CaptureAccess {
public:
    virtual ~CaptureAccess() = default;
    // The capture store folder.
    virtual const std::filesystem::path& folder() const = 0;
    // Waits for the recorder thread's reply; call off the main thread.
    virtual base::Expected<RecorderStatus, std::string> request_status() = 0;
    virtual base::Expected<void, std::string> request_session_state() = 0;
    // The record as stored, without repair; nothing when the recording has none. Blocks on the disk.
    virtual base::Expected<std::optional<CommittedRecording>, std::string> load_recording(const base::Uuid& id) = 0;
};

// The capture store without a running recorder: every recorder request fails.
std::shared_ptr<CaptureAccess> capture_without_recorder(std::filesystem::path folder);

// The folder of one recording: the id in its canonical form below the store folder.
std::filesystem::path recording_dir(const std::filesystem::path& store, const base::Uuid& id);

// Creates the store folder with its missing parents.
base::Expected<std::filesystem::path, std::string> open_native_store(const std::filesystem::path& folder);

}  // namespace shell
