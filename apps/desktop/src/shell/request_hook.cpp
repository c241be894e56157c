#include "shell/request_hook.h"

#include "http/text.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/url.h"
#include "shell/capture/store.h"

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>

namespace shell {
namespace {

using platform::shell::Header;
using platform::shell::ResourceRequest;
using platform::shell::ResourceResponse;
using platform::shell::Responder;

ResourceResponse plain(int status, std::string_view body, std::vector<Header> headers = {}) {
    ResourceResponse response;
    response.status = status;
    response.headers = std::move(headers);
    response.body = std::string(body);
    return response;
}

// The platform's body, read piece by piece on the runtime.
template <class Token>
auto async_read_chunk(platform::shell::RequestBody& body, Token&& token) {
    return asio::async_initiate<Token, void(platform::shell::BodyChunk)>(
        [&body](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            body.read([shared, executor](platform::shell::BodyChunk chunk) mutable {
                rt::post_from_outside(executor,
                                              [shared, chunk = std::move(chunk)]() mutable { (*shared)(std::move(chunk)); });
            });
        },
        token);
}

// Feeds the page's body into the router's request as it arrives; the pipe's capacity holds the
// reading back while the router is slower than the page.
rt::Task<void> pump_body(std::shared_ptr<platform::shell::RequestBody> source, http::BodyWriter writer) {
    for (;;) {
        platform::shell::BodyChunk chunk = co_await async_read_chunk(*source, asio::use_awaitable);
        switch (chunk.kind) {
            case platform::shell::BodyChunk::Kind::data: {
                if (chunk.bytes.empty()) break;
                const bool taken = co_await writer.send(std::move(chunk.bytes));
                if (!taken) co_return;
                break;
            }
            case platform::shell::BodyChunk::Kind::end:
                writer.finish();
                co_return;
            case platform::shell::BodyChunk::Kind::error:
                writer.fail(std::move(chunk.bytes));
                co_return;
        }
    }
}

ResourceResponse from_api(ApiAnswer answer) {
    ResourceResponse response;
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.headers.push_back({name, value});
    response.body = std::move(answer.body);
    return response;
}

rt::Task<void> forward(RequestHook hook, http::Request request, std::shared_ptr<platform::shell::RequestBody> source,
                       http::BodyWriter writer, Responder responder) {
    rt::spawn(hook.executor, pump_body(std::move(source), std::move(writer)), "request body");
    try {
        auto answer = co_await api_request_task(hook.router, std::move(request), hook.body_limit);
        if (answer)
            responder.respond(from_api(std::move(*answer)));
        else
            responder.respond(backend_unavailable_answer());
    } catch (...) {
        responder.respond(backend_unavailable_answer());
    }
}

rt::Task<void> serve_preview(std::shared_ptr<CaptureAccess> capture, base::Uuid id, Responder responder) {
    try {
        auto work = [capture, id] { return preview_audio_answer(*capture, id); };
        ResourceResponse answer = co_await rt::blocking(std::move(work));
        responder.respond(std::move(answer));
    } catch (...) {
        responder.respond(preview_unavailable_answer());
    }
}

// The saved file is handed over open: the web view reads it while it plays, so its size never
// sits in memory. Only a file that cannot be opened goes to the API's copy.
base::Expected<platform::files::File, int> open_saved_audio(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::fail(errno);
    platform::files::File file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return base::fail(EISDIR);
    return file;
}

rt::Task<void> serve_recording(RequestHook hook, base::Uuid id, Responder responder) {
    try {
        const auto path = storage::recording_dir(storage::NativeStore{hook.capture->folder()}, id) / "audio.wav";
        auto open = [path] { return open_saved_audio(path); };
        auto file = co_await rt::blocking(std::move(open));
        if (file) {
            ResourceResponse answer;
            answer.headers = {{"Content-Type", "audio/wav"}, {"Cache-Control", "no-store"}};
            answer.body = std::move(*file);
            responder.respond(std::move(answer));
            co_return;
        }
        ApiAnswer copy = co_await fetch_recording_audio_task(hook.router, id, hook.body_limit);
        responder.respond(from_api(std::move(copy)));
    } catch (...) {
        responder.respond(audio_unavailable_answer());
    }
}

std::optional<base::Uuid> recording_id_after(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
    return base::uuid_from_text(path.substr(prefix.size()));
}

}  // namespace

ResourceResponse untrusted_answer() { return plain(403, "Untrusted document."); }
ResourceResponse backend_unavailable_answer() { return plain(503, "Backend unavailable."); }
ResourceResponse preview_unavailable_answer() {
    return plain(409, "Preview audio unavailable.", {{"Cache-Control", "no-store"}});
}
ResourceResponse audio_unavailable_answer() { return plain(503, "Audio unavailable."); }

bool is_hook_path(std::string_view path) {
    if (path.size() < 5) return false;
    return path.substr(0, 5) == "/api/" || (path.size() >= 8 && path.substr(0, 8) == "/native/");
}

bool request_from_pages(const ResourceRequest& request) {
    if (!url::is_trusted_origin(request.uri)) return false;
    for (const auto& header : request.headers) {
        if (!http::ascii_iequals(header.name, "origin")) continue;
        return http::visible_ascii(header.value) && url::is_trusted_origin(header.value);
    }
    return true;
}

bool serve_webview_request(const RequestHook& hook, ResourceRequest& request, Responder& responder) {
    std::string_view query;
    const std::string_view path = url::path_of_address(request.uri, &query);
    if (path.empty() || !is_hook_path(path)) return false;
    if (!request_from_pages(request)) {
        responder.respond(untrusted_answer());
        return true;
    }
    if (path.size() < 8) return false;

    if (path.substr(0, 8) == "/api/v1/") {
        http::Request forwarded;
        forwarded.method = http::method_from_text(request.method);
        forwarded.path = std::string(path);
        forwarded.query = std::string(query);
        for (auto& header : request.headers) forwarded.headers.add(header.name, std::move(header.value));
        auto pipe = http::body_pipe();
        forwarded.body = std::move(pipe.body);
        rt::spawn(hook.executor,
                  forward(hook, std::move(forwarded), std::move(request.body), std::move(pipe.writer), std::move(responder)),
                  "api request");
        return true;
    }
    if (path.size() >= 22) {
        if (const auto id = recording_id_after(path, "/native/preview-audio/")) {
            rt::spawn(hook.executor, serve_preview(hook.capture, *id, std::move(responder)), "preview audio");
            return true;
        }
    }
    if (path.size() >= 14) {
        if (const auto id = recording_id_after(path, "/native/audio/")) {
            rt::spawn(hook.executor, serve_recording(hook, *id, std::move(responder)), "recording audio");
            return true;
        }
    }
    return false;
}

ResourceResponse preview_audio_answer(CaptureAccess& capture, const base::Uuid& id) {
    const auto status = capture.request_status();
    if (!status || !status->active || !status->id || *status->id != id) return preview_unavailable_answer();
    const auto record = capture.load_recording(id);
    if (!record || !*record) return preview_unavailable_answer();
    auto wav = storage::read_committed_wav(storage::NativeStore{capture.folder()}, id, **record);
    if (!wav) return preview_unavailable_answer();
    ResourceResponse answer;
    answer.headers = {{"Content-Type", "audio/wav"}, {"Cache-Control", "no-store"}};
    answer.body = std::move(*wav);
    return answer;
}

}  // namespace shell
