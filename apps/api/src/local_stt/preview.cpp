#include "local_stt/preview.h"

#include "api_error_http.h"
#include "base/uuid.h"
#include "jobs/disk.h"
#include "jobs/records.h"
#include "jobs/runtime.h"
#include "json_records/records.h"
#include "latency/trace.h"
#include "local_stt/client.h"
#include "local_stt/errors.h"
#include "local_stt/records.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "recordings/multipart.h"
#include "recordings/records.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <mutex>
#include <variant>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_stt::preview {
namespace {

using api::ApiError;
using api::ErrorCode;
using Clock = std::chrono::steady_clock;

struct Pending {};
struct Ready {
    std::string text;
};
struct Failed {
    ApiError error;
};

struct ActivePreview {
    base::Uuid id;
    Clock::time_point started_at;
    std::variant<Pending, Ready, Failed> state;
};

std::mutex active_mutex;
std::optional<ActivePreview> active;

ApiError invalid(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }

::http::Response json(int status, std::string body) {
    ::http::Response response = ::http::Response::with_status(status);
    response.headers.set("content-type", std::string(::http::json_content_type));
    response.body = ::http::Body::from_bytes(std::move(body));
    return response;
}

::http::Response id_answer(int status, const base::Uuid& id) { return json(status, R"({"id":")" + id.to_string() + R"("})"); }

void remove_folder(const std::filesystem::path& folder) { (void)platform::files::remove_tree(folder); }

rt::Task<void> run_preview(std::shared_ptr<Client> local, jobs::OpenedAudio audio, jobs::TranscriptionOptions options,
                           std::filesystem::path folder, rt::Semaphore::Permit permit, base::Uuid id) {
    auto result = co_await local->transcribe_preview(audio, std::move(options));
    {
        std::lock_guard lock(active_mutex);
        if (active && active->id == id) {
            if (result)
                active->state = Ready{result->raw_text};
            else
                active->state = Failed{std::move(result.error())};
        }
    }
    auto remove = [folder] {
        remove_folder(folder);
        return true;
    };
    try {
        (void)co_await rt::blocking(std::move(remove));
    } catch (...) {
    }
    permit.release();
}

// Steps 10 to 17 once the gate is held and the request is read; the folder goes on any refusal.
rt::Task<::http::Response> receive_audio(recordings::multipart::Reader& reader, const Context& context, Request request,
                                       rt::Semaphore::Permit permit) {
    const auto folder = context.previews_dir / base::Uuid::random_v4().to_string();
    auto made = co_await recordings::disk::create_dir_all(folder);
    if (!made) co_return api::to_http_response(std::move(made.error()));
    auto refuse = [&folder](ApiError error) {
        remove_folder(folder);
        return api::to_http_response(std::move(error));
    };
    const auto path = folder / "audio.wav";
    auto file = platform::files::open_write(path);
    if (!file) co_return refuse(invalid("Preview storage unavailable."));
    auto part = co_await reader.next_part();
    if (!part || !*part || !(*part)->name || *(*part)->name != "audio") co_return refuse(invalid("Expected preview audio."));
    std::uint64_t total = 0;
    for (;;) {
        auto chunk = co_await reader.next_chunk();
        if (!chunk || (*chunk && (*chunk)->size() > audio_limit - total))
            co_return refuse(invalid("Preview audio is incomplete or exceeds 64 MiB. Final capture is unaffected."));
        if (!*chunk) break;
        total += (*chunk)->size();
        auto write = [&file, bytes = std::move(**chunk)]() { return platform::files::write_all(*file, bytes); };
        auto written = co_await rt::blocking_io(std::move(write));
        if (!written) co_return refuse(invalid("Preview storage unavailable."));
    }
    auto flush = [&file] { return platform::files::fsync(*file); };
    if (!(co_await rt::blocking_io(std::move(flush)))) co_return refuse(invalid("Preview storage unavailable."));
    (void)file->close();

    recordings::OpenedAudio opened;
    opened.metadata.id = request.recording_id;
    opened.metadata.created_at_ms = 0;
    opened.metadata.mime_type = "audio/wav";
    opened.metadata.byte_length = total;
    opened.metadata.duration_ms = 0;
    opened.metadata.input_language = request.options.input_language;
    opened.metadata.capture_state = recordings::CaptureState::complete;
    opened.audio_path = path;

    const base::Uuid id = base::Uuid::random_v4();
    {
        std::lock_guard lock(active_mutex);
        active = ActivePreview{id, Clock::now(), Pending{}};
    }
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor,
              run_preview(context.local, std::make_shared<const recordings::OpenedAudio>(std::move(opened)), request.options, folder,
                          std::move(permit), id),
              "live preview");
    co_return id_answer(202, id);
}

rt::Task<::http::Response> upload_preview(ContextSource source, ::http::Request request) {
    auto boundary = recordings::multipart::form_data_boundary(request.headers.get("content-type").value_or(""));
    if (!boundary) co_return api::to_http_response(invalid("Expected multipart/form-data with a boundary."));
    auto context = co_await source();
    if (!context) co_return api::to_http_response(std::move(context.error()));
    auto permit = gate().try_acquire();
    if (!permit) co_return ::http::Response::with_status(429);
    recordings::multipart::Reader reader(std::move(request.body), *boundary);
    auto part = co_await reader.next_part();
    if (!part || !*part || !(*part)->name || *(*part)->name != "request")
        co_return api::to_http_response(invalid("Expected preview request then audio."));
    std::string text;
    for (;;) {
        auto chunk = co_await reader.next_chunk();
        if (!chunk || (*chunk && text.size() + (*chunk)->size() > request_part_limit))
            co_return api::to_http_response(invalid("Preview options exceed 16 KiB."));
        if (!*chunk) break;
        text += **chunk;
    }
    auto parsed = json_records::read_bytes<Request>(text);
    if (!parsed) co_return api::to_http_response(invalid("Invalid preview options."));
    if (parsed->options.selection.provider != providers::ProviderId::local)
        co_return api::to_http_response(invalid("Live precomputation supports local models only."));
    auto busy = co_await context->job_active();
    if (!busy) co_return api::to_http_response(std::move(busy.error()));
    if (*busy) co_return ::http::Response::with_status(409);
    if (!context->local) co_return api::to_http_response(invalid("Local provider unavailable."));
    co_return co_await receive_audio(reader, *context, std::move(*parsed), std::move(*permit));
}

::http::Response get_preview(const ::http::Request& request) {
    auto id = request.params.uuid("id");
    std::lock_guard lock(active_mutex);
    if (!active) return ::http::Response::with_status(404);
    if (Clock::now() - active->started_at > preview_lifetime) {
        active.reset();
        return ::http::Response::with_status(404);
    }
    if (!id || *id != active->id) return ::http::Response::with_status(404);
    if (const auto* ready = std::get_if<Ready>(&active->state)) {
        std::string body = R"({"provisional":true,"text":)";
        json_records::write_compact(ready->text, body);
        return json(200, body + "}");
    }
    if (const auto* failed = std::get_if<Failed>(&active->state)) return api::to_http_response(failed->error);
    return id_answer(202, active->id);
}

}  // namespace

rt::Semaphore& gate() {
    static rt::Semaphore semaphore(1);
    return semaphore;
}

ContextSource runtime_context() {
    return []() -> rt::Task<api::Result<Context>> {
        auto runtime = co_await jobs::runtime::shared();
        if (!runtime) co_return base::fail(std::move(runtime.error()));
        Context context;
        context.previews_dir = (*runtime)->previews_dir;
        context.local = std::dynamic_pointer_cast<Client>(first_local_provider((*runtime)->providers));
        context.job_active = [jobs = (*runtime)->jobs]() -> rt::Task<api::Result<bool>> {
            auto list = co_await jobs->reload();
            if (!list) co_return base::fail(std::move(list.error()));
            co_return !list->empty();
        };
        co_return context;
    };
}

::http::RouteTable router(ContextSource source) {
    ::http::RouteTable table(::http::BodyLimit::of(route_body_limit));
    table.post("/api/v1/transcriptions/preview", [source](::http::Request request) { return upload_preview(source, std::move(request)); });
    table.get("/api/v1/transcriptions/preview/{id:uuid}", [](::http::Request request) -> rt::Task<::http::Response> {
        co_return get_preview(request);
    });
    return table;
}

namespace {

// The first provider of the registry that names local; none when it is not the local client.
std::shared_ptr<Client> preview_local_provider(const jobs::runtime::JobsRuntime& runtime) {
    return std::dynamic_pointer_cast<Client>(first_local_provider(runtime.providers));
}

}  // namespace

providers::ProviderHandle first_local_provider(const providers::ProviderList& providers) {
    for (const auto& provider : providers)
        if (provider && provider->provider_id() == providers::ProviderId::local) return provider;
    return nullptr;
}

jobs::OpenedAudio opened_native_audio(recordings::native_import::NativeRecording recording) {
    recordings::OpenedAudio audio;
    audio.metadata = std::move(recording.metadata);
    audio.audio_path = std::move(recording.source);
    if (recording.prepared) audio.prepared = recordings::PreparedAudio{std::move(recording.prepared->path), recording.prepared->byte_length};
    return std::make_shared<const recordings::OpenedAudio>(std::move(audio));
}

rt::Task<api::Result<std::string>> run_live_preview(recordings::native_import::NativeRecording recording,
                                                    jobs::TranscriptionOptions options) {
    co_return co_await run_live_preview(jobs::runtime::process_getter(), std::move(recording), std::move(options));
}

rt::Task<api::Result<std::string>> run_live_preview(RuntimeGetter runtime, recordings::native_import::NativeRecording recording,
                                                    jobs::TranscriptionOptions options) {
    // Held to the end, whatever the way out: an upload or a history deletion waits for no one.
    auto permit = gate().try_acquire();
    if (!permit) co_return base::fail(local_worker_unreachable());
    auto opened = co_await runtime();
    if (!opened) co_return base::fail(std::move(opened.error()));
    auto active = co_await (*opened)->jobs->reload();
    if (!active) co_return base::fail(std::move(active.error()));
    // A job's transcription has the worker; a preview would only delay it.
    if (!active->empty()) co_return base::fail(local_worker_unreachable());
    auto local = preview_local_provider(**opened);
    if (!local) co_return base::fail(local_worker_unreachable());
    auto transcript = co_await local->transcribe_preview(opened_native_audio(std::move(recording)), std::move(options));
    if (!transcript) co_return base::fail(std::move(transcript.error()));
    co_return std::move(transcript->raw_text);
}

rt::Task<void> run_final_ahead(recordings::native_import::NativeRecording recording, jobs::TranscriptionOptions options) {
    co_await run_final_ahead(jobs::runtime::process_getter(), std::move(recording), std::move(options));
}

rt::Task<void> run_final_ahead(RuntimeGetter runtime, recordings::native_import::NativeRecording recording,
                               jobs::TranscriptionOptions options) {
    auto opened = co_await runtime();
    if (!opened) co_return;
    auto local = preview_local_provider(**opened);
    if (!local) co_return;
    const base::Uuid id = recording.metadata.id;
    latency::mark(id, "final_ahead_start");
    auto transcript = co_await local->transcribe(opened_native_audio(std::move(recording)), std::move(options));
    latency::mark(id, transcript ? "final_ahead_done" : "final_ahead_failed");
}

api::Result<rt::Semaphore::Permit> reset_previews() {
    auto permit = gate().try_acquire();
    if (!permit)
        return base::fail(ApiError::make(ErrorCode::idempotency_conflict, "Wait for local preview inference to finish before deleting history.", true));
    std::lock_guard lock(active_mutex);
    active.reset();
    return std::move(*permit);
}

}  // namespace local_stt::preview
