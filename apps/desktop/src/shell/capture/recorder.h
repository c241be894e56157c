#pragma once
// The native recorder: one thread that owns the microphone and the files of the recording in
// progress. Everything else reaches it through a RecorderHandle; each request carries its own reply
// and the sender blocks until it comes, so callers on the runtime run these on its blocking pool
// (rt::blocking), never on an executor. The thread ends when the last handle is dropped, finishing
// a live recording as interrupted.
#include "base/result.h"
#include "base/uuid.h"
#include "platform/audio.h"
#include "shell/capture/microphone.h"
#include "shell/capture/records.h"
#include "shell/capture/status.h"
#include "shell/capture/store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace shell::recorder {

inline constexpr const char* unavailable_message = "Native recorder is unavailable.";
inline constexpr const char* shutting_down_message = "Recorder is shutting down.";
inline constexpr const char* already_active_message = "Recording is already active.";
inline constexpr const char* cannot_open_message = "Cannot open microphone. Check system permissions and input device.";
inline constexpr const char* capture_failed_message = "Microphone or storage interrupted. Saved audio is retained.";
inline constexpr const char* final_save_failed_message =
    "Final audio save failed; retained PCM can be recovered after relaunch.";
inline constexpr const char* interrupted_message = "Capture was interrupted. Previously saved audio is retained.";
inline constexpr const char* delete_live_message = "Stop recording before deleting audio.";
inline constexpr const char* preview_unavailable_message = "Prepared preview unavailable.";
inline constexpr const char* select_while_recording_message = "Stop recording before changing the microphone.";
inline constexpr const char* prefer_built_in_message = "This microphone option is available on macOS.";

template <class T>
using RecorderResult = base::Expected<T, std::string>;

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// A fresh connection to the sound server. The thread connects when it first needs the server and
// again once a call answered `unavailable`, so a server that starts late or restarts is picked up.
using AudioConnector = platform::audio::Connector;

struct RecorderOptions {
    storage::NativeStore store;
    AudioConnector connect;
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    // Called by the thread as its last act; tests wait for the end through it.
    std::function<void()> on_exit;
};

struct RequestSender;

// Cloneable; clones share the one thread.
struct RecorderHandle {
    std::shared_ptr<RequestSender> sender;
    storage::NativeStore store;
};

RecorderHandle spawn(RecorderOptions options);

// `speech_hold` (the local speech engine's recording hold, taken by the caller) is kept by the live
// capture and dropped when the recording ends, or before the answer when the start is refused.
RecorderResult<CaptureStatus> request_start(const RecorderHandle& recorder, const base::Uuid& id,
                                            const std::string& input_language,
                                            std::shared_ptr<void> speech_hold = nullptr);
RecorderResult<CaptureStatus> request_stop(const RecorderHandle& recorder);
// Finishes a live recording and checks its files; from then on starts are refused until a resume.
RecorderResult<CaptureStatus> confirm_drain(const RecorderHandle& recorder);
// An abandoned quit: starts are accepted again.
RecorderResult<CaptureStatus> request_resume(const RecorderHandle& recorder);
// The status; a recorder without a live capture and without waiting requests answers it at once,
// without waking its thread.
RecorderResult<CaptureStatus> request_status(const RecorderHandle& recorder);
// That status of a recorder at rest, read without waiting on its thread; none while a capture is
// live, a request waits or the thread has ended.
std::optional<CaptureStatus> resting_status(const RecorderHandle& recorder);
RecorderResult<std::optional<storage::Recording>> request_recording(const RecorderHandle& recorder,
                                                                    const base::Uuid& id);
RecorderResult<void> request_delete_audio(const RecorderHandle& recorder, const base::Uuid& id);
RecorderResult<std::pair<storage::Recording, storage::PreparedAudio>> request_preview_snapshot(
    const RecorderHandle& recorder, const base::Uuid& id);
// The microphone list and choice, served on the thread (the list also while recording).
RecorderResult<microphone::MicrophoneList> request_microphones(const RecorderHandle& recorder);
RecorderResult<microphone::MicrophoneList> request_select_microphone(const RecorderHandle& recorder,
                                                                    std::optional<std::string> device_id);
// Always refused: the built-in preference cannot be applied on this platform.
RecorderResult<microphone::MicrophoneList> request_prefer_built_in(const RecorderHandle& recorder, bool enabled);

}  // namespace shell::recorder
