#pragma once
// What the job store and its worker use of modules that come with other issues, each cut down to
// the operations the job code calls: the work limiter (queue slots and work permits), the
// recording store's audio opening, the local engine's audio-preparation figures, the data-changed
// signal and the diagnostic log. The runtime opening hands in the real ones; tests hand in fakes.
#include "api_error.h"
#include "base/uuid.h"
#include "jobs/records.h"
#include "runtime/task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace recordings {
// The recording store's opened audio (record, audio path, prepared copy). The worker only hands
// it from the store to the provider.
struct OpenedAudio;
}  // namespace recordings

namespace jobs {

using OpenedAudio = std::shared_ptr<const recordings::OpenedAudio>;

// A held unit of a limiter, given back when the last copy of the holder goes.
class Held {
public:
    Held() = default;
    explicit Held(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}

    explicit operator bool() const { return hold_ != nullptr; }
    void release() { hold_.reset(); }

private:
    std::shared_ptr<void> hold_;
};

// One unit of the pending-job count, held by an active job until it finishes.
struct QueueSlot : Held {
    using Held::Held;
};

// One permit of the one-permit transcription lane and one of the shared work pool.
struct WorkPermit : Held {
    using Held::Held;
};

inline constexpr std::string_view queue_full_message = "Server queue is full; retry from saved audio.";

// limits::work as the job code uses it; nothing here waits.
class WorkCapacity {
public:
    virtual ~WorkCapacity() = default;
    // A unit of the pending-job count. Without `force`: rate_limited, retryable, with
    // queue_full_message when the count is at max_pending_jobs. With it: always.
    virtual api::Result<QueueSlot> reserve_queue_slot(bool force) = 0;
    // Both permits at once, or nothing (a lane permit taken is given back).
    virtual std::optional<WorkPermit> acquire_work_permit() = 0;
};

// recordings::disk::open_audio of the recording store: the saved audio of a recording, or its
// error (recording_not_found, audio_not_saved, storage_failed).
class RecordingAudio {
public:
    virtual ~RecordingAudio() = default;
    virtual rt::Task<api::Result<OpenedAudio>> open_audio(base::Uuid recording_id) = 0;
};

// local_stt::silence::take_audio_preparation: removes and returns the figures recorded for a
// recording, if any.
using TakeAudioPreparation = std::function<std::optional<AudioPreparation>(const base::Uuid& recording_id)>;

enum class LogLevel : std::uint8_t { warning, error };
// A levelled diagnostic event of the job code; `target` names the emitting module.
using Diagnostics = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Lines "<level> <target>: <message>" on stderr.
void log_to_stderr(LogLevel level, std::string_view target, std::string_view message);

// Milliseconds since the Unix epoch; injectable so tests can fix the time.
using UnixClock = std::function<std::uint64_t()>;

}  // namespace jobs
