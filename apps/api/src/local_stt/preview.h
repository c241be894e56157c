#pragma once
// Live preview uploads: POST /api/v1/transcriptions/preview takes the audio captured so far and
// answers at once; GET /api/v1/transcriptions/preview/{id} gives the provisional text. One preview
// at a time, held in memory only; the one-permit gate is shared with the desktop's own previews.
#include "api_error.h"
#include "http/router.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace local_stt {
class Client;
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

}  // namespace local_stt::preview
