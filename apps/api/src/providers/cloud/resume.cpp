#include "providers/cloud/resume.h"

#include "base/time.h"
#include "base/uuid.h"
#include "http/text.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "providers/cloud/errors.h"
#include "providers/cloud/exchange.h"
#include "providers/cloud/reply.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>

namespace providers::cloud::resume {
namespace {

using api::ApiError;

// The parts of an absolute URL that decide where it goes.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    bool has_user = false;
    bool has_password = false;
    bool has_fragment = false;
};

std::optional<UrlParts> parse_absolute(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    UrlParts parts;
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty() || !port) return std::nullopt;
    parts.scheme = std::move(*scheme);
    parts.host = std::move(*host);
    std::ranges::transform(parts.scheme, parts.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::ranges::transform(parts.host, parts.host.begin(), [](unsigned char c) { return std::tolower(c); });
    parts.port = std::move(*port);
    parts.has_user = part(CURLUPART_USER, 0).has_value();
    parts.has_password = part(CURLUPART_PASSWORD, 0).has_value();
    parts.has_fragment = part(CURLUPART_FRAGMENT, 0).has_value();
    return parts;
}

bool tuple_origin(const UrlParts& parts) { return parts.scheme == "https" || parts.scheme == "http"; }

bool name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Visible ASCII and tab, or empty.
std::string visible_header(const http_client::Response& response, std::string_view name) {
    auto value = response.header(name);
    if (!value || !http::visible_ascii(*value)) return {};
    return *value;
}

// X-Goog-Upload-Size-Received: digits with an optional "+", at most `limit`.
std::optional<std::uint64_t> received_size(const http_client::Response& response, std::uint64_t limit) {
    auto value = response.header("x-goog-upload-size-received");
    if (!value || !http::visible_ascii(*value)) return std::nullopt;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (error != std::errc() || end != digits.data() + digits.size() || size > limit) return std::nullopt;
    return size;
}

ProviderReply as_files_reply(const http_client::Response& response) {
    ProviderReply reply;
    reply.status = response.status;
    for (const auto& [name, value] : response.headers) reply.headers.emplace(name, value);
    reply.body = response.body;
    reply.body_too_large = response.body_too_large;
    return reply;
}

bool success(const http_client::Response& response) { return response.status >= 200 && response.status <= 299; }

// The error of an answer outside 200-299; the malformed reply should the mapping find none.
ApiError files_failure(const http_client::Response& response) {
    auto read = read_provider_reply(as_files_reply(response));
    if (read) return malformed_reply();
    return std::move(read.error());
}

api::Result<nlohmann::json> files_json(const http_client::Response& response) {
    return read_provider_reply(as_files_reply(response));
}

http_client::Request files_request(std::string url, const std::string& key_header) {
    http_client::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back("x-goog-api-key: " + key_header);
    request.body_limit = success_body_limit;
    request.error_body_limit = quota_body_limit;
    request.read_body_on_error_status = true;
    return request;
}

// A POST of the protocol without a body, and without the form content type libcurl would add.
http_client::Request command(std::string url, const std::string& key_header, std::string_view verb,
                             std::optional<std::uint64_t> offset = std::nullopt) {
    http_client::Request request = files_request(std::move(url), key_header);
    if (offset) request.headers.push_back("X-Goog-Upload-Offset: " + std::to_string(*offset));
    request.headers.push_back("X-Goog-Upload-Command: " + std::string(verb));
    request.headers.push_back("Content-Type:");
    request.empty_body = true;
    return request;
}

rt::Task<api::Result<http_client::Response>> send(const Service& service, http_client::Request request) {
    co_return answer_of(co_await service.client.perform(std::move(request)));
}

rt::Task<api::Result<http_client::Response>> get_file(const Service& service, std::string url, const std::string& key_header) {
    http_client::Request request = files_request(std::move(url), key_header);
    request.method = "GET";
    co_return co_await send(service, std::move(request));
}

// {name, uri, state} of a file description, null where absent.
nlohmann::json file_summary(const nlohmann::json& file) {
    nlohmann::json summary = nlohmann::json::object();
    for (const char* key : {"name", "uri", "state"}) {
        auto found = file.is_object() ? file.find(key) : file.end();
        summary[key] = file.is_object() && found != file.end() ? *found : nlohmann::json(nullptr);
    }
    return summary;
}

rt::Task<api::Result<void>> write_checkpoint(const std::filesystem::path& path, const recordings::Checkpoint& checkpoint) {
    co_return co_await recordings::disk::write_json_atomic(path, checkpoint);
}

// The `count` bytes at logical `offset` of head-then-file. Blocking.
api::Result<std::string> read_chunk_now(const upload::UploadSource& source, std::uint64_t offset, std::uint64_t count) {
    if (!source.file.is_open()) return base::fail(saved_audio_unreadable());
    std::string chunk(static_cast<std::size_t>(count), '\0');
    std::size_t have = 0;
    if (offset < source.head.size()) {
        have = std::min<std::size_t>(chunk.size(), source.head.size() - static_cast<std::size_t>(offset));
        std::copy_n(source.head.data() + offset, have, chunk.data());
    }
    while (have < chunk.size()) {
        const std::uint64_t at = offset + have - source.head.size();
        const ssize_t got = ::pread(source.file.fd(), chunk.data() + have, chunk.size() - have, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return base::fail(saved_audio_unreadable());
        have += static_cast<std::size_t>(got);
    }
    return chunk;
}

rt::Task<api::Result<std::string>> read_chunk(const upload::UploadSource& source, std::uint64_t offset, std::uint64_t count) {
    auto work = [&source, offset, count] { return read_chunk_now(source, offset, count); };
    try {
        co_return co_await rt::blocking(std::move(work));
    } catch (...) {
        co_return base::fail(saved_audio_unreadable());
    }
}

std::string new_file_name() {
    const std::string id = base::Uuid::random_v4().to_string();
    std::string name(file_id_prefix);
    std::ranges::copy_if(id, std::back_inserter(name), [](char c) { return c != '-'; });
    return name;
}

}  // namespace

std::string binding(const base::Sha256& upload_digest, std::string_view base_url) {
    base::Sha256Stream state;
    state.update(std::span<const std::uint8_t>(upload_digest));
    state.update(base_url);
    state.update(format_tag);
    const base::Sha256 digest = state.finish();
    return base::to_hex(digest);
}

api::Result<std::string> check_upload_location(std::string_view location, std::string_view base_url) {
    if (location.size() > longest_location) return base::fail(malformed_reply());
    auto target = parse_absolute(location);
    auto base = parse_absolute(base_url);
    if (!target || !base || !tuple_origin(*target) || !tuple_origin(*base)) return base::fail(malformed_reply());
    if (target->scheme != base->scheme || target->host != base->host || target->port != base->port)
        return base::fail(malformed_reply());
    if (target->has_user || target->has_password || target->has_fragment) return base::fail(malformed_reply());
    return std::string(location);
}

api::Result<std::string> file_resource_url(std::string_view base_url, std::string_view name) {
    constexpr std::string_view prefix = "files/";
    if (!name.starts_with(prefix) || name.size() == prefix.size() || !std::ranges::all_of(name.substr(prefix.size()), name_character))
        return base::fail(malformed_reply());
    std::string url(base_url);
    url += '/';
    url += name;
    return url;
}

std::string start_url(std::string_view base_url) {
    const auto scheme_end = base_url.find("://");
    const auto path_at = scheme_end == std::string_view::npos ? std::string_view::npos : base_url.find('/', scheme_end + 3);
    const std::string_view origin = base_url.substr(0, path_at);
    std::string_view path = path_at == std::string_view::npos ? std::string_view() : base_url.substr(path_at);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string url(origin);
    url += "/upload";
    url += path;
    url += "/files";
    return url;
}

std::optional<recordings::Checkpoint> read_checkpoint_now(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    platform::files::File file(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // A checkpoint is a few hundred bytes; anything far larger is not one.
        if (text.size() > 65'536) return std::nullopt;
    }
    auto record = json_records::read_bytes<recordings::Checkpoint>(text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

rt::Task<api::Result<nlohmann::json>> upload_gemini_file(const Service& service, upload::UploadSource& source,
                                                         std::string key_header, base::Sha256 upload_digest) {
    const std::string bound = binding(upload_digest, service.base_url);
    const std::uint64_t length = source.upload_length;

    std::optional<recordings::Checkpoint> checkpoint;
    {
        auto path = source.checkpoint_path;
        auto work = [path] { return read_checkpoint_now(path); };
        try {
            checkpoint = co_await rt::blocking(std::move(work));
        } catch (...) {
            checkpoint.reset();
        }
    }
    if (checkpoint && (checkpoint->binding != bound || service.unix_now_ms() >= checkpoint->expires_at_ms)) checkpoint.reset();

    std::uint64_t offset = 0;
    if (checkpoint) {
        // A saved address or name that fails its check (written by another build, or tampered
        // with) would fail every attempt until the checkpoint expires: start afresh instead.
        auto location = check_upload_location(checkpoint->location, service.base_url);
        auto resource = file_resource_url(service.base_url, checkpoint->name);
        if (!location || !resource) checkpoint.reset();

        if (checkpoint && checkpoint->file && !checkpoint->file->is_null()) {
            auto answer = co_await get_file(service, *resource, key_header);
            if (!answer) co_return base::fail(std::move(answer.error()));
            if (answer->status == 404) {
                checkpoint.reset();
            } else if (!success(*answer)) {
                co_return base::fail(files_failure(*answer));
            } else {
                co_return files_json(*answer);
            }
        } else if (checkpoint) {
            auto answer = co_await send(service, command(*location, key_header, "query"));
            if (!answer) co_return base::fail(std::move(answer.error()));
            const std::string status = visible_header(*answer, "x-goog-upload-status");
            if (answer->status == 404 || answer->status == 410 || status == "cancelled") {
                checkpoint.reset();
            } else if (!success(*answer)) {
                co_return base::fail(files_failure(*answer));
            } else {
                auto received = received_size(*answer, length);
                if (!received) co_return base::fail(malformed_reply());
                if (status == "active") {
                    offset = *received;
                } else if (status == "final") {
                    auto file = co_await get_file(service, *resource, key_header);
                    if (!file) co_return base::fail(std::move(file.error()));
                    if (!success(*file)) co_return base::fail(files_failure(*file));
                    auto body = files_json(*file);
                    if (!body) co_return base::fail(std::move(body.error()));
                    checkpoint->file = file_summary(*body);
                    auto written = co_await write_checkpoint(source.checkpoint_path, *checkpoint);
                    if (!written) co_return base::fail(std::move(written.error()));
                    co_return std::move(*body);
                } else {
                    co_return base::fail(malformed_reply());
                }
            }
        }
    }

    if (!checkpoint) {
        const std::string name = new_file_name();
        // Written in this key order, not sorted.
        const std::string body = R"({"file":{"display_name":)" + nlohmann::json(std::string(display_name)).dump() +
                                 R"(,"name":)" + nlohmann::json(name).dump() + "}}";
        http_client::Request start = files_request(start_url(service.base_url), key_header);
        start.headers.push_back("X-Goog-Upload-Protocol: resumable");
        start.headers.push_back("X-Goog-Upload-Command: start");
        start.headers.push_back("X-Goog-Upload-Header-Content-Length: " + std::to_string(length));
        start.headers.push_back("X-Goog-Upload-Header-Content-Type: " + source.mime_type);
        start.headers.push_back("Content-Type: application/json");
        start.body = upload::memory_body(body);
        auto answer = co_await send(service, std::move(start));
        if (!answer) co_return base::fail(std::move(answer.error()));
        if (!success(*answer)) co_return base::fail(files_failure(*answer));
        auto address = answer->header("x-goog-upload-url");
        if (!address || address->empty() || !http::visible_ascii(*address) || address->find('\t') != std::string::npos)
            co_return base::fail(malformed_reply());
        auto location = check_upload_location(*address, service.base_url);
        if (!location) co_return base::fail(std::move(location.error()));
        checkpoint = recordings::Checkpoint{bound, *location, name, service.unix_now_ms() + checkpoint_lifetime_ms, std::nullopt};
        auto written = co_await write_checkpoint(source.checkpoint_path, *checkpoint);
        if (!written) co_return base::fail(std::move(written.error()));
        offset = 0;
    }

    while (offset < length) {
        const std::uint64_t count = std::min(length - offset, chunk_bytes);
        auto chunk = co_await read_chunk(source, offset, count);
        if (!chunk) co_return base::fail(std::move(chunk.error()));
        auto location = check_upload_location(checkpoint->location, service.base_url);
        if (!location) co_return base::fail(std::move(location.error()));
        http_client::Request request = files_request(std::move(*location), key_header);
        request.headers.push_back("X-Goog-Upload-Offset: " + std::to_string(offset));
        request.headers.push_back("X-Goog-Upload-Command: upload");
        request.headers.push_back("Content-Type:");
        request.body = upload::memory_body(std::move(*chunk));
        auto answer = co_await send(service, std::move(request));
        if (!answer) co_return base::fail(std::move(answer.error()));
        if (!success(*answer)) co_return base::fail(files_failure(*answer));
        auto status = answer->header("x-goog-upload-status");
        if (!status || *status != "active") co_return base::fail(malformed_reply());
        offset += count;
    }

    // The chunks of several attempts are one file only when the audio never changed between them.
    auto again = co_await upload::digest_saved_audio(source, key_header);
    if (!again) co_return base::fail(std::move(again.error()));
    if (*again != upload_digest) co_return base::fail(saved_audio_unreadable());

    auto location = check_upload_location(checkpoint->location, service.base_url);
    if (!location) co_return base::fail(std::move(location.error()));
    auto answer = co_await send(service, command(std::move(*location), key_header, "finalize", length));
    if (!answer) co_return base::fail(std::move(answer.error()));
    if (!success(*answer)) co_return base::fail(files_failure(*answer));
    auto body = files_json(*answer);
    if (!body) co_return base::fail(std::move(body.error()));
    if (!body->is_object() || !body->contains("file")) co_return base::fail(malformed_reply());
    const nlohmann::json& file = (*body)["file"];
    if (!file.is_object()) co_return base::fail(malformed_reply());
    auto name = file.find("name");
    auto uri = file.find("uri");
    if (name == file.end() || !name->is_string() || uri == file.end() || !uri->is_string()) co_return base::fail(malformed_reply());
    auto resource = file_resource_url(service.base_url, name->get_ref<const std::string&>());
    if (!resource || *resource != uri->get_ref<const std::string&>()) co_return base::fail(malformed_reply());

    checkpoint->name = name->get<std::string>();
    checkpoint->file = file_summary(file);
    auto written = co_await write_checkpoint(source.checkpoint_path, *checkpoint);
    if (!written) co_return base::fail(std::move(written.error()));
    co_return file;
}

}  // namespace providers::cloud::resume
