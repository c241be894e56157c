#pragma once
// Live preview uploads: POST /api/v1/transcriptions/preview takes the audio captured so far and
// answers at once; GET /api/v1/transcriptions/preview/{id} gives the provisional text. One preview
// at a time, held in memory only; the one-permit gate is shared with the desktop's own previews.
#include "api_error.h"
#include "http/router.h"
#include "jobs/records.h"
#include "jobs/runtime.h"
#include "providers/provider.h"
#include "recordings/native_import.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace local_stt {
class Client;
}

namespace jobs::runtime {
struct JobsRuntime;
}

namespace local_stt::preview {

inline constexpr std::uint64_t route_body_limit = 67'141'632;  // 64 MiB + 32 KiB
inline constexpr std::uint64_t audio_limit = 67'108'864;
inline constexpr std::uint64_t request_part_limit = 16'384;
inline constexpr std::chrono::seconds preview_lifetime{600};

// What the routes need of the job runtime.
struct Context {
    std::filesystem::path previews_dir;
    std::shared_ptr<Client> local;  // none: "Local provider unavailable."
    // Whether a transcription job is queued or running.
    std::function<rt::Task<api::Result<bool>>()> job_active;
};
using ContextSource = std::function<rt::Task<api::Result<Context>>()>;

// The shared job runtime's previews folder, its local provider and its job store.
ContextSource runtime_context();

// The gate's one permit: the right to receive and recognise one preview.
rt::Semaphore& gate();

// The routes, for the preview slot of the API's router.
::http::RouteTable router(ContextSource source = runtime_context());

// Takes the gate without waiting and forgets the last preview; the caller keeps the permit while
// it removes saved data.
api::Result<rt::Semaphore::Permit> reset_previews();

// How the desktop's previews reach the job runtime (jobs::runtime::Getter).
using RuntimeGetter = std::function<rt::Task<api::Result<std::shared_ptr<jobs::runtime::JobsRuntime>>>()>;

// The first provider of the registry that names local; none without one. Asks each one who it is,
// never its status: a cloud provider's status reads its key, which may wait on the keyring.
providers::ProviderHandle first_local_provider(const providers::ProviderList& providers);

// A native recording as a provider reads a recording: its retained audio and prepared copy.
jobs::OpenedAudio opened_native_audio(recordings::native_import::NativeRecording recording);

// The desktop's live preview of a recording still being captured (its prepared audio so far):
// refused with local_worker_unreachable while another preview holds the gate, while a job is
// queued or running, or without a local provider; otherwise the local provider's preview text.
rt::Task<api::Result<std::string>> run_live_preview(recordings::native_import::NativeRecording recording,
                                                    jobs::TranscriptionOptions options);
rt::Task<api::Result<std::string>> run_live_preview(RuntimeGetter runtime, recordings::native_import::NativeRecording recording,
                                                    jobs::TranscriptionOptions options);

// Right after the stop, before the job exists: the local provider's final recognition of the
// recording, keeping a matching live preview, so that the job finds its windows recognised. Marks
// "final_ahead_start", then "final_ahead_done" or "final_ahead_failed"; the text is dropped.
rt::Task<void> run_final_ahead(recordings::native_import::NativeRecording recording, jobs::TranscriptionOptions options);
rt::Task<void> run_final_ahead(RuntimeGetter runtime, recordings::native_import::NativeRecording recording,
                               jobs::TranscriptionOptions options);

}  // namespace local_stt::preview
