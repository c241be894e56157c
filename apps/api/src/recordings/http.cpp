#include "recordings/http.h"

#include "api_error_http.h"
#include "http/json_body.h"
#include "http/text.h"
#include "jobs/disk.h"
#include "json_records/envelope.h"
#include "limits/http.h"
#include "platform/files.h"
#include "recordings/body_control.h"
#include "recordings/deletion.h"
#include "recordings/disk.h"
#include "recordings/folders.h"
#include "recordings/ingest.h"
#include "recordings/multipart.h"
#include "recordings/records.h"
#include "recordings/resume.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace recordings::http {
namespace {

namespace files = platform::files;
using ::http::Method;
using ::http::Request;
using ::http::Response;

constexpr std::size_t audio_read_piece = 4096;
constexpr std::size_t audio_pieces_per_read = 16;

Response error_reply(api::ApiError error) { return api::to_http_response(std::move(error)); }

std::optional<base::Uuid> recording_id(const Request& request) {
    auto text = request.params.text("id");
    if (!text) return std::nullopt;
    return base::uuid_from_text(*text);
}

// The stored MIME goes out as a header only when every byte is visible ASCII.
std::string content_type_of(const std::string& mime) {
    for (char c : mime)
        if (c < 0x20 || c > 0x7E) return "application/octet-stream";
    return mime;
}

// ---- the one-shot upload ----------------------------------------------------------------------

// Which half of an upload failed first: its error is the answer.
struct FirstFailure {
    enum Side : int { none = 0, ingest = 1, pump = 2 };
    std::atomic<int> side{none};
    bool claim(Side who) {
        int expected = none;
        return side.compare_exchange_strong(expected, who);
    }
};

rt::Task<api::Result<void>> pump_audio(multipart::Reader& form, ::http::BodyWriter& pipe,
                                       body_control::ReadControl& request_reads, std::shared_ptr<::http::Clock> clock,
                                       std::chrono::seconds idle) {
    auto part = co_await form.next_part();
    if (!part || !*part || (*part)->name != "audio") co_return base::fail(limits::http::upload_stalled_error());
    request_reads.arm_idle(std::move(clock), idle);
    for (;;) {
        auto chunk = co_await form.next_chunk(audio_pipe_bytes);
        if (!chunk) co_return base::fail(limits::http::upload_stalled_error());
        if (!*chunk) break;
        const bool sent = co_await pipe.send(std::move(**chunk));
        // The ingest stopped reading (it refused the upload, or failed): its outcome is the answer,
        // not the pipe it left behind.
        if (!sent) co_return api::Result<void>{};
    }
    // Nothing may follow the audio: the ingest sees the end only once the form has ended.
    auto after = co_await form.next_part();
    if (!after || *after) co_return base::fail(limits::http::upload_stalled_error());
    pipe.finish();
    co_return api::Result<void>{};
}

rt::Task<void> run_pump(multipart::Reader& form, ::http::BodyWriter pipe, body_control::ReadControl& request_reads,
                        std::shared_ptr<::http::Clock> clock, std::chrono::seconds idle, FirstFailure& first,
                        std::optional<api::ApiError>& failure) {
    auto pumped = co_await pump_audio(form, pipe, request_reads, std::move(clock), idle);
    if (!pumped) {
        first.claim(FirstFailure::pump);
        failure = std::move(pumped.error());
        pipe.fail("audio pump failed");  // the ingest sees its byte reader fail and cleans up
    }
}

rt::Task<void> run_ingest(store::RecordingStore& store, RecordingMetadata metadata, ::http::Body audio,
                          body_control::ReadControl& request_reads, FirstFailure& first,
                          std::optional<api::Result<Recording>>& outcome) {
    auto stored = co_await ingest::store_upload(store, std::move(metadata), std::move(audio));
    // Stops the pump's reading of the request; its pipe is gone with the ingest's frame.
    if (!stored && first.claim(FirstFailure::ingest)) request_reads.abandon();
    outcome = std::move(stored);
}

// ---- the audio answer ---------------------------------------------------------------------------

struct OpenedFile {
    std::shared_ptr<files::File> file;
    std::uint64_t size = 0;
};

base::IoResult<OpenedFile> open_for_streaming(const std::filesystem::path& path) {
    auto file = files::open_read(path);
    if (!file) return base::fail(file.error());
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return base::fail(std::error_code(errno, std::generic_category()));
    return OpenedFile{std::make_shared<files::File>(std::move(*file)), static_cast<std::uint64_t>(st.st_size)};
}

// Up to 16 pieces of at most 4 KiB each, never past `left` bytes; none at the end of the file.
base::IoResult<std::vector<std::string>> read_pieces(const files::File& file, std::uint64_t left) {
    std::vector<std::string> pieces;
    while (pieces.size() < audio_pieces_per_read && left > 0) {
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(audio_read_piece, left)), '\0');
        const ssize_t n = ::read(file.fd(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        piece.resize(static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Streams exactly `size` bytes; a failing read, or a file that ends early, cuts the body short.
rt::Task<void> stream_audio(std::shared_ptr<files::File> file, std::uint64_t size, ::http::BodyWriter body) {
    std::uint64_t left = size;
    while (left > 0) {
        auto read = [file, left]() { return read_pieces(*file, left); };
        auto pieces = co_await rt::blocking_io(std::move(read));
        if (!pieces || pieces->empty()) {
            body.fail("recording audio could not be read");
            co_return;
        }
        for (auto& piece : *pieces) {
            left -= piece.size();
            const bool sent = co_await body.send(std::move(piece));
            if (!sent) co_return;
        }
    }
    body.finish();
}

// ---- the job store ------------------------------------------------------------------------------

class StoreJobs final : public DeletionJobs {
public:
    StoreJobs(std::shared_ptr<jobs::disk::JobStore> jobs, std::function<void()> changed)
        : jobs_(std::move(jobs)), changed_(std::move(changed)) {}

    rt::Task<rt::AsyncMutex::Guard> lock_writes() override { co_return co_await jobs_->lock_writes(); }

    rt::Task<api::Result<bool>> has_active_job(base::Uuid recording_id) override {
        co_return co_await jobs_->has_active_job_locked(recording_id);
    }

    void mark_changed() override {
        jobs_->announce_removal();
        if (changed_) changed_();
    }

private:
    std::shared_ptr<jobs::disk::JobStore> jobs_;
    std::function<void()> changed_;
};

// ---- route wiring -------------------------------------------------------------------------------

using SharedRuntime = std::shared_ptr<const RuntimeGetter>;
using RuntimeHandler = rt::Task<Response> (*)(const RuntimeGetter&, Request);

rt::Task<Response> with_runtime(SharedRuntime runtime, RuntimeHandler handler, Request request) {
    auto answer = handler(*runtime, std::move(request));
    co_return co_await std::move(answer);
}

rt::Task<Response> upload_with_runtime(SharedRuntime runtime, std::shared_ptr<::http::Clock> clock, Request request) {
    auto answer = upload_recording(*runtime, std::move(clock), std::move(request));
    co_return co_await std::move(answer);
}

rt::Task<Response> through_layer(::http::Layer layer, std::shared_ptr<const ::http::Next> next, Request request) {
    auto answer = layer(std::move(request), *next);
    co_return co_await std::move(answer);
}

rt::Task<Response> configuration_error(api::ApiError error, Request) { co_return error_reply(std::move(error)); }

}  // namespace

std::shared_ptr<DeletionJobs> job_store_check(std::shared_ptr<jobs::disk::JobStore> jobs, std::function<void()> changed) {
    return std::make_shared<StoreJobs>(std::move(jobs), std::move(changed));
}

rt::Task<Response> upload_recording(const RuntimeGetter& runtime, std::shared_ptr<::http::Clock> clock, Request request) {
    const auto content_type = request.headers.get("content-type");
    std::optional<std::string> boundary;
    if (content_type && ::http::visible_ascii(*content_type)) boundary = multipart::form_data_boundary(*content_type);
    if (!boundary) co_return ::http::sentence_rejection(not_multipart_message);

    auto access = co_await runtime();
    if (!access) co_return error_reply(std::move(access.error()));
    auto& store = *access->recordings;

    auto request_reads = std::make_shared<body_control::ReadControl>();
    multipart::Reader form(body_control::controlled(std::move(request.body), request_reads), std::move(*boundary));

    auto first_part = co_await form.next_part();
    if (!first_part) co_return error_reply(limits::http::upload_stalled_error());
    if (!*first_part || (*first_part)->name != "metadata") co_return ::http::sentence_rejection(first_field_message);
    std::string metadata_text;
    for (;;) {
        auto chunk = co_await form.next_chunk(multipart::default_piece_bytes);
        if (!chunk) co_return error_reply(limits::http::upload_stalled_error());
        if (!*chunk) break;
        if (metadata_text.size() + (*chunk)->size() > max_metadata_bytes)
            co_return ::http::sentence_rejection(metadata_size_message);
        metadata_text += **chunk;
    }
    auto envelope = json_records::read_bytes<json_records::Envelope<RecordingMetadata>>(metadata_text);
    if (!envelope) co_return ::http::sentence_rejection(metadata_format_message);
    RecordingMetadata metadata = std::move(envelope->data);
    if (metadata.byte_length > store.max_upload_bytes) {
        Response too_large =
            api::error_response(api::ApiError::make(api::ErrorCode::invalid_request, std::string(too_large_message), false));
        too_large.status = 413;
        co_return too_large;
    }
    if (auto valid = folders::validate_metadata(metadata, store.max_upload_bytes); !valid)
        co_return error_reply(std::move(valid.error()));

    // The ingest and the pump run side by side and meet only at the pipe.
    auto executor = co_await asio::this_coro::executor;
    if (!clock) clock = ::http::steady_clock(executor);
    auto pipe = ::http::body_pipe(audio_pipe_bytes);
    FirstFailure first;
    std::optional<api::Result<Recording>> stored;
    std::optional<api::ApiError> pump_failure;
    auto ingesting = asio::co_spawn(
        executor, run_ingest(store, std::move(metadata), std::move(pipe.body), *request_reads, first, stored),
        asio::experimental::deferred);
    auto pumping = asio::co_spawn(
        executor, run_pump(form, std::move(pipe.writer), *request_reads, clock, store.upload_idle(), first, pump_failure),
        asio::experimental::deferred);
    auto both = asio::experimental::make_parallel_group(std::move(ingesting), std::move(pumping));
    auto waiting = both.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, ingest_escaped, pump_escaped] = co_await std::move(waiting);
    (void)order;

    if (ingest_escaped || pump_escaped || !stored)
        co_return error_reply(disk::storage_failed(std::make_error_code(std::errc::operation_canceled)));
    if (first.side.load() == FirstFailure::pump && pump_failure) co_return error_reply(std::move(*pump_failure));
    if (!*stored) co_return error_reply(std::move(stored->error()));
    if (pump_failure) co_return error_reply(std::move(*pump_failure));
    Response created = ::http::envelope_response(std::move(**stored));
    created.status = 201;
    co_return created;
}

rt::Task<Response> get_recording(const RuntimeGetter& runtime, Request request) {
    const auto id = recording_id(request);
    if (!id) co_return ::http::sentence_rejection(bad_id_message);
    auto access = co_await runtime();
    if (!access) co_return error_reply(std::move(access.error()));
    auto record = co_await folders::load_recording(*access->recordings, *id);
    if (!record) co_return error_reply(std::move(record.error()));
    co_return ::http::envelope_response(std::move(*record));
}

rt::Task<Response> get_audio(const RuntimeGetter& runtime, Request request) {
    const auto id = recording_id(request);
    if (!id) co_return ::http::sentence_rejection(bad_id_message);
    auto access = co_await runtime();
    if (!access) co_return error_reply(std::move(access.error()));
    auto opened = co_await folders::open_audio(*access->recordings, *id);
    if (!opened) co_return error_reply(std::move(opened.error()));

    auto open = [path = opened->audio_path]() { return open_for_streaming(path); };
    auto file = co_await rt::blocking_io(std::move(open));
    if (!file) co_return error_reply(disk::storage_failed(file.error()));
    // The length sent is the open file's own; a file that disagrees with its record is not served.
    if (file->size != opened->metadata.byte_length) co_return error_reply(folders::audio_not_saved());

    Response response;
    response.headers.set("content-type", content_type_of(opened->metadata.mime_type));
    response.headers.set("content-length", std::to_string(file->size));
    auto pipe = ::http::body_pipe(audio_read_piece * audio_pieces_per_read);
    response.body = std::move(pipe.body);
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor, stream_audio(std::move(file->file), file->size, std::move(pipe.writer)), "recording audio stream");
    co_return response;
}

rt::Task<Response> delete_recording(const RuntimeGetter& runtime, Request request) {
    const auto id = recording_id(request);
    if (!id) co_return ::http::sentence_rejection(bad_id_message);
    auto access = co_await runtime();
    if (!access) co_return error_reply(std::move(access.error()));
    auto* jobs = access->jobs.get();

    // Held from the look at the jobs until the deletion has returned.
    rt::AsyncMutex::Guard job_writes;
    if (jobs != nullptr) {
        job_writes = co_await jobs->lock_writes();
        auto active = co_await jobs->has_active_job(*id);
        if (!active) co_return error_reply(std::move(active.error()));
        if (*active)
            co_return error_reply(
                api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(active_jobs_message), true));
    }
    auto deleted = co_await deletion::delete_recording(*access->recordings, *id);
    if (jobs != nullptr) jobs->mark_changed();
    job_writes.unlock();
    if (!deleted) co_return error_reply(std::move(deleted.error()));
    co_return Response::with_status(204);
}

rt::Task<Response> open_upload(const RuntimeGetter& runtime, Request request) {
    const auto id = request.params.uuid("id");
    if (!id) co_return ::http::sentence_rejection(bad_id_message);
    auto identity = co_await ::http::read_json_body<Identity>(request);
    if (!identity) co_return ::http::standard_rejection(identity.error());
    if (identity->metadata.id != *id) co_return error_reply(resume::checkpoint_refusal());
    auto access = co_await runtime();
    if (!access) co_return error_reply(std::move(access.error()));
    auto status = co_await resume::open_upload(*access->recordings, std::move(*identity));
    if (!status) co_return error_reply(std::move(status.error()));
    co_return ::http::envelope_response(std::move(*status));
}

rt::Task<Response> append_chunk(const RuntimeGetter& runtime, Request request) {
    const auto id = request.params.uuid("id");
    if (!id) co_return ::http::sentence_rejection(bad_id_message);
    const auto session = resume::parse_session_header(request.headers.get("upload-session"));
    const auto offset = resume::parse_offset_header(request.headers.get("upload-offset"));
    if (!session || !offset) co_return error_reply(resume::checkpoint_refusal());

    // One byte more than the largest chunk is enough to tell an oversize chunk.
    std::string chunk;
    for (bool more = true; more;) {
        ::http::Frame frame = co_await request.body.next();
        if (auto* data = std::get_if<::http::Data>(&frame)) {
            const std::size_t room = resume::max_chunk_bytes + 1 - chunk.size();
            chunk.append(data->bytes, 0, std::min(room, data->bytes.size()));
            more = chunk.size() <= resume::max_chunk_bytes;
        } else if (std::holds_alternative<::http::BodyError>(frame)) {
            co_return error_reply(limits::http::upload_stalled_error());
        } else if (std::holds_alternative<::http::End>(frame)) {
            more = false;
        }
    }
    auto access = co_await runtime();
    if (!access) co_return error_reply(std::move(access.error()));
    auto status = co_await resume::append_chunk(*access->recordings, *id, *session, *offset, std::move(chunk));
    if (!status) co_return error_reply(std::move(status.error()));
    co_return ::http::envelope_response(std::move(*status));
}

rt::Task<Response> finish_upload(const RuntimeGetter& runtime, Request request) {
    const auto id = request.params.uuid("id");
    if (!id) co_return ::http::sentence_rejection(bad_id_message);
    const auto session = resume::parse_session_header(request.headers.get("upload-session"));
    if (!session) co_return error_reply(resume::checkpoint_refusal());
    auto access = co_await runtime();
    if (!access) co_return error_reply(std::move(access.error()));
    auto status = co_await resume::finish_upload(*access->recordings, *id, *session);
    if (!status) co_return error_reply(std::move(status.error()));
    co_return ::http::envelope_response(std::move(*status));
}

::http::RouteTable router(rt::Executor executor, RuntimeGetter runtime, RouterOptions options) {
    struct Route {
        Method method;
        std::string_view pattern;
        RuntimeHandler handler;  // null: the one-shot upload
    };
    static constexpr Route routes[] = {
        {Method::post, "/api/v1/recordings", nullptr},
        {Method::post, "/api/v1/recordings/{id:uuid}/upload", &open_upload},
        {Method::patch, "/api/v1/recordings/{id:uuid}/upload", &append_chunk},
        {Method::post, "/api/v1/recordings/{id:uuid}/upload/finish", &finish_upload},
        {Method::get, "/api/v1/recordings/{id}", &get_recording},
        {Method::delete_, "/api/v1/recordings/{id}", &delete_recording},
        {Method::get, "/api/v1/recordings/{id}/audio", &get_audio},
    };

    ::http::RouteTable table;
    auto limits = limits::http::HttpLimits::from_environment(*options.env);
    if (!limits) {
        for (const auto& route : routes)
            table.add(route.method, route.pattern, [error = limits.error()](Request request) {
                return configuration_error(error, std::move(request));
            });
        return table;
    }

    auto clock = options.clock ? options.clock : ::http::steady_clock(executor);
    // This router's own request slots and body caps, in front of the API-wide ones.
    auto layer = limits::http::limit_request(std::move(*limits), clock);
    auto shared = std::make_shared<const RuntimeGetter>(std::move(runtime));
    for (const auto& route : routes) {
        ::http::Handler inner;
        if (route.handler == nullptr)
            inner = [shared, clock](Request request) { return upload_with_runtime(shared, clock, std::move(request)); };
        else
            inner = [shared, handler = route.handler](Request request) {
                return with_runtime(shared, handler, std::move(request));
            };
        auto next = std::make_shared<const ::http::Next>(std::move(inner));
        table.add(route.method, route.pattern,
                  [layer, next](Request request) { return through_layer(layer, next, std::move(request)); });
    }
    return table;
}

}  // namespace recordings::http
