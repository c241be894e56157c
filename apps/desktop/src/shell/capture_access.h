#pragma once
// What the shell core needs of the native recorder thread and the desktop capture store
// (`native-recordings` in Data): the recorder's status and a recording's record. The real one goes
// over the recorder's handle; without a recorder, every recorder request fails.
#include "base/result.h"
#include "base/uuid.h"
#include "shell/capture/recorder.h"
#include "shell/capture/records.h"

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

class CaptureAccess {
public:
    virtual ~CaptureAccess() = default;
    // The capture store folder.
    virtual const std::filesystem::path& folder() const = 0;
    // Waits for the recorder thread's reply; call off the main thread.
    virtual base::Expected<RecorderStatus, std::string> request_status() = 0;
    virtual base::Expected<void, std::string> request_session_state() = 0;
    // The recording's record as the recorder answers it (the live one as last committed, a stale
    // one repaired); nothing when the store has none. Waits for the recorder thread.
    virtual base::Expected<std::optional<storage::Recording>, std::string> load_recording(const base::Uuid& id) = 0;
};

// Over the recorder thread of `recorder` and its store folder.
std::shared_ptr<CaptureAccess> capture_over_recorder(recorder::RecorderHandle recorder);

// The capture store without a recorder thread: every recorder request fails.
std::shared_ptr<CaptureAccess> capture_without_recorder(std::filesystem::path folder);

}  // namespace shell
