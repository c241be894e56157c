#include "providers/cloud/gemini_files.h"

#include "base/base64.h"
#include "base/time.h"
#include "providers/cloud/errors.h"
#include "providers/cloud/exchange.h"
#include "providers/cloud/reply.h"
#include "providers/cloud/resume.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace providers::cloud {
namespace {

using api::ApiError;
using Clock = std::chrono::steady_clock;

ApiError not_prepared() {
    return ApiError::make(api::ErrorCode::provider_failed, "Provider could not prepare saved audio.", true);
}

// The recording's single-permit gate, made when no route holds it.
std::shared_ptr<rt::Semaphore> upload_gate(GeminiFileState& state, const std::filesystem::path& checkpoint) {
    std::lock_guard lock(state.locks_mutex);
    std::erase_if(state.upload_locks, [](const auto& entry) { return entry.second.expired(); });
    if (auto live = state.upload_locks[checkpoint].lock()) return live;
    auto made = std::make_shared<rt::Semaphore>(1);
    state.upload_locks[checkpoint] = made;
    return made;
}

std::optional<RememberedGeminiFile> remembered(GeminiFileState& state, const base::Sha256& digest, Clock::time_point now) {
    std::lock_guard lock(state.files_mutex);
    auto found = state.files.find(digest);
    if (found == state.files.end() || now - found->second.stored >= remembered_file_lifetime) return std::nullopt;
    return found->second;
}

void forget(GeminiFileState& state, const base::Sha256& digest) {
    std::lock_guard lock(state.files_mutex);
    state.files.erase(digest);
}

ProviderReply file_route_reply(const http_client::Response& response) {
    ProviderReply reply;
    reply.status = response.status;
    for (const auto& [name, value] : response.headers) reply.headers.emplace(name, value);
    reply.body = response.body;
    reply.body_too_large = response.body_too_large;
    return reply;
}

rt::Task<api::Result<http_client::Response>> get_record(const GeminiFileRequest& request, std::string url) {
    http_client::Request get;
    get.url = std::move(url);
    get.headers.push_back("x-goog-api-key: " + request.api_key);
    get.body_limit = success_body_limit;
    get.error_body_limit = quota_body_limit;
    get.read_body_on_error_status = true;
    co_return answer_of(co_await request.client.perform(std::move(get)));
}

std::optional<std::string> record_text(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A stored `sha256Hash`, when present, must be the digest of the bytes sent.
bool hash_matches(const nlohmann::json& record, const std::optional<base::Sha256>& content) {
    auto hash = record_text(record, "sha256Hash");
    if (!hash) return true;
    auto bytes = base::base64_decode(*hash);
    if (!bytes || bytes->size() != 32 || !content) return false;
    return std::memcmp(bytes->data(), content->data(), 32) == 0;
}

rt::Task<void> remove_checkpoint(std::filesystem::path path) {
    // A removal that fails leaves a checkpoint whose file the next attempt finds FAILED again;
    // nothing more can be done about it here.
    auto work = [path] { return ::unlink(path.c_str()); };
    try {
        (void)co_await rt::blocking(std::move(work));
    } catch (...) {
    }
}

}  // namespace

void remember_gemini_file(GeminiFileState& state, const base::Sha256& digest, Clock::time_point stored,
                          const nlohmann::json& record) {
    nlohmann::json summary = nlohmann::json::object();
    for (const char* key : {"name", "uri", "state"}) {
        auto found = record.is_object() ? record.find(key) : record.end();
        summary[key] = record.is_object() && found != record.end() ? *found : nlohmann::json(nullptr);
    }
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(state.files_mutex);
    std::erase_if(state.files, [&](const auto& entry) { return now - entry.second.stored >= remembered_file_lifetime; });
    if (!state.files.contains(digest) && state.files.size() >= most_remembered_files) {
        auto oldest = std::ranges::min_element(state.files, {}, [](const auto& entry) { return entry.second.stored; });
        state.files.erase(oldest);
    }
    state.files.insert_or_assign(digest, RememberedGeminiFile{std::move(summary), stored});
}

rt::Task<api::Result<GeminiFile>> gemini_file_for(const GeminiFileRequest& request) {
    if (request.source == nullptr || !request.state) co_return base::fail(saved_audio_unreadable());
    upload::UploadSource& source = *request.source;
    GeminiFileState& state = *request.state;

    auto gate = upload_gate(state, source.checkpoint_path);
    auto permit = co_await gate->acquire();
    if (!permit) co_return base::fail(not_prepared());

    auto digest = co_await upload::digest_saved_audio(source, request.api_key);
    if (!digest) co_return base::fail(std::move(digest.error()));

    nlohmann::json record;
    Clock::time_point stored = Clock::now();
    bool have_record = false;
    if (auto entry = remembered(state, *digest, Clock::now())) {
        auto name = record_text(entry->record, "name");
        if (!name) co_return base::fail(malformed_reply());
        auto url = resume::file_resource_url(request.base_url, *name);
        if (!url) co_return base::fail(std::move(url.error()));
        auto answer = co_await get_record(request, std::move(*url));
        if (!answer) co_return base::fail(std::move(answer.error()));
        if (answer->status == 404) {
            forget(state, *digest);
        } else {
            auto read = read_provider_reply(file_route_reply(*answer));
            if (!read) co_return base::fail(std::move(read.error()));
            record = std::move(*read);
            stored = entry->stored;
            have_record = true;
        }
    }
    if (!have_record) {
        const resume::Service service{request.base_url, request.client, [] { return base::unix_now_ms(); }};
        auto uploaded = co_await resume::upload_gemini_file(service, source, request.api_key, *digest);
        if (!uploaded) co_return base::fail(std::move(uploaded.error()));
        record = std::move(*uploaded);
        stored = Clock::now();
    }

    auto name = record_text(record, "name");
    auto uri = record_text(record, "uri");
    if (!name || !uri) co_return base::fail(malformed_reply());
    auto url = resume::file_resource_url(request.base_url, *name);
    if (!url || *url != *uri) co_return base::fail(malformed_reply());
    auto file_state = record_text(record, "state");
    if (file_state == "ACTIVE" || file_state == "PROCESSING") remember_gemini_file(state, *digest, stored, record);

    while (record_text(record, "state") == "PROCESSING") {
        co_await rt::sleep_for(processing_poll_interval);
        auto answer = co_await get_record(request, *uri);
        if (!answer) co_return base::fail(std::move(answer.error()));
        auto read = read_provider_reply(file_route_reply(*answer));
        if (!read) co_return base::fail(std::move(read.error()));
        record = std::move(*read);
    }

    if (record_text(record, "state") != "ACTIVE") {
        forget(state, *digest);
        co_await remove_checkpoint(source.checkpoint_path);
        co_return base::fail(not_prepared());
    }
    if (record_text(record, "name") != name || record_text(record, "uri") != uri ||
        !hash_matches(record, source.content_digest))
        co_return base::fail(malformed_reply());
    remember_gemini_file(state, *digest, stored, record);
    co_return GeminiFile{std::move(*name), std::move(*uri), source.mime_type};
}

}  // namespace providers::cloud
