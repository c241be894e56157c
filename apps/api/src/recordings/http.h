#pragma once
// The routes under /api/v1/recordings: the one-shot multipart upload, reading a record and its
// audio, deleting, and the three routes of the resumable upload. Handlers check what they take
// from the request first, then obtain the runtime, then call the store.
//
// The one-shot upload reads the form as it streams: the metadata part (at most 16 KiB) is
// buffered, the audio part is pumped through a 64 KiB pipe into the ingest, which writes it to
// disk while it arrives; the first failure of either half is the answer and stops the other.
#include "api_error.h"
#include "base/uuid.h"
#include "http/clock.h"
#include "http/router.h"
#include "limits/setting.h"
#include "recordings/store.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace jobs::disk {
class JobStore;
}

namespace recordings::http {

inline constexpr std::string_view bad_id_message = "Recording ID must be a UUID.";
inline constexpr std::string_view not_multipart_message = "Expected multipart metadata followed by an audio file.";
inline constexpr std::string_view first_field_message = "The first multipart field must be metadata.";
inline constexpr std::string_view metadata_size_message = "Metadata is malformed or exceeds 16 KiB.";
inline constexpr std::string_view metadata_format_message = "Expected version-one recording metadata.";
inline constexpr std::string_view too_large_message =
    "Recording exceeds TAMBLE_MAX_UPLOAD_BYTES; raise the server storage limit or upload a smaller file.";
inline constexpr std::string_view active_jobs_message =
    "Recording has queued or active transcription; wait for it to finish before deleting.";

inline constexpr std::size_t max_metadata_bytes = 16'384;
inline constexpr std::size_t audio_pipe_bytes = 65'536;

// The job store as a deletion needs it: its write lock, which job creation also takes, is held
// from the look at the jobs until the deletion has returned, so no job can be queued for the
// recording in between.
class DeletionJobs {
public:
    virtual ~DeletionJobs() = default;
    virtual rt::Task<rt::AsyncMutex::Guard> lock_writes() = 0;
    // Whether a queued or transcribing job of the saved jobs belongs to the recording.
    virtual rt::Task<api::Result<bool>> has_active_job(base::Uuid recording_id) = 0;
    // After the removal was attempted, whether it succeeded or not: stored data changed.
    virtual void mark_changed() = 0;
};

// DeletionJobs over the job store: its own write lock and its index of active jobs; a removal
// makes every job-event cursor stale and raises the store's data-changed signal, then `changed`.
std::shared_ptr<DeletionJobs> job_store_check(std::shared_ptr<jobs::disk::JobStore> jobs, std::function<void()> changed);

// What the handlers take from the runtime.
struct RouteAccess {
    std::shared_ptr<store::RecordingStore> recordings;
    // Null only where no job store exists (tools); deletion then has no jobs to wait for.
    std::shared_ptr<DeletionJobs> jobs;
};

// jobs::runtime's shared getter: the process-wide runtime, opened on first use, or its error.
using RuntimeGetter = std::function<rt::Task<api::Result<RouteAccess>>()>;

struct RouterOptions {
    // Read once, for the router's own request slots and body caps; must outlive the call.
    const limits::setting::Environment* env = &limits::setting::process_environment();
    // Request-body deadlines; the steady clock on the router's executor when empty.
    std::shared_ptr<::http::Clock> clock;
};

// Every route of the table, wrapped in a request-limit layer of its own (its own pool of request
// slots, four times the upload concurrency). When the limits cannot be read, every route answers
// that error instead.
::http::RouteTable router(rt::Executor executor, RuntimeGetter runtime, RouterOptions options = {});

// The handlers; `clock` bounds the upload's audio reads (the upload idle time per read).
rt::Task<::http::Response> upload_recording(const RuntimeGetter& runtime, std::shared_ptr<::http::Clock> clock,
                                            ::http::Request request);
rt::Task<::http::Response> get_recording(const RuntimeGetter& runtime, ::http::Request request);
rt::Task<::http::Response> get_audio(const RuntimeGetter& runtime, ::http::Request request);
rt::Task<::http::Response> delete_recording(const RuntimeGetter& runtime, ::http::Request request);
rt::Task<::http::Response> open_upload(const RuntimeGetter& runtime, ::http::Request request);
rt::Task<::http::Response> append_chunk(const RuntimeGetter& runtime, ::http::Request request);
rt::Task<::http::Response> finish_upload(const RuntimeGetter& runtime, ::http::Request request);

}  // namespace recordings::http
