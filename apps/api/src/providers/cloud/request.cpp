#include "providers/cloud/request.h"

#include "json_records/value_tree.h"
#include "latency/trace.h"
#include "providers/cloud/endpoints.h"
#include "providers/cloud/errors.h"
#include "providers/cloud/exchange.h"
#include "providers/cloud/gemini_files.h"
#include "providers/cloud/normalize.h"
#include "providers/cloud/prompt.h"
#include "providers/cloud/provider.h"
#include "providers/cloud/reply.h"
#include "recordings/records.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace providers::cloud {
namespace {

using api::ApiError;
using api::ErrorCode;
using upload::FileField;
using upload::FormField;
using upload::TextField;

constexpr std::uint64_t prepared_limit = normalize::max_pcm_bytes;

std::string_view language_code(InputLanguage language) { return language == InputLanguage::en ? "en" : "he"; }

ApiError container_mismatch() {
    return ApiError::make(ErrorCode::invalid_request, std::string(container_mismatch_message), false);
}

// What the request sends: the source, and whatever must live as long as it.
struct Upload {
    upload::UploadSource source;
    AudioType type;
    bool prepared = false;
    std::optional<normalize::PreparedPcm> copy;  // the normaliser's file, removed when the request ends
};

// The prepared PCM when it is a regular file of exactly its declared, even length of 1 byte to
// 256 MiB; none otherwise. Blocking.
std::optional<upload::SavedAudio> usable_prepared(const std::filesystem::path& path, std::uint64_t length) {
    if (length == 0 || length % 2 != 0 || length > prepared_limit) return std::nullopt;
    auto opened = upload::open_saved_audio(path, length, prepared_limit);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// The first `count` bytes of the file (count at most 12). Blocking.
api::Result<std::vector<std::uint8_t>> first_bytes(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::pread(fd, bytes.data() + have, count - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::fail(saved_audio_unreadable());
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

http_client::Request post(std::string url, const AuthHeader& auth) {
    http_client::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back(auth.line());
    return request;
}

rt::Task<api::Result<nlohmann::json>> send_form(const CloudProvider& provider, std::string path, const AuthHeader& auth,
                                               std::vector<FormField> fields) {
    auto form = upload::multipart_body(std::move(fields));
    if (!form) co_return base::fail(std::move(form.error()));
    auto request = post(provider.base_url() + path, auth);
    request.headers.push_back("content-type: " + form->content_type);
    request.body = std::move(form->body);
    co_return co_await exchange(*provider.client(), std::move(request));
}

rt::Task<api::Result<nlohmann::json>> send_openai(const CloudProvider& provider, const AuthHeader& auth, Upload& audio,
                                                 const jobs::TranscriptionOptions& options) {
    auto body = co_await upload::body_from_saved_audio(audio.source, std::nullopt);
    if (!body) co_return base::fail(std::move(body.error()));
    auto fields = openai_fields(options, audio.type, std::move(*body));
    auto sent = send_form(provider, "/audio/transcriptions", auth, std::move(fields));
    co_return co_await std::move(sent);
}

rt::Task<api::Result<nlohmann::json>> send_xai(const CloudProvider& provider, const AuthHeader& auth, Upload& audio,
                                              const jobs::TranscriptionOptions& options) {
    auto body = co_await upload::body_from_saved_audio(audio.source, std::nullopt);
    if (!body) co_return base::fail(std::move(body.error()));
    auto fields = xai_fields(options, audio.type, std::move(*body));
    auto sent = send_form(provider, "/stt", auth, std::move(fields));
    co_return co_await std::move(sent);
}

std::string generate_url(const CloudProvider& provider, const jobs::TranscriptionOptions& options) {
    return provider.base_url() + "/models/" + options.selection.model + ":generateContent";
}

rt::Task<api::Result<nlohmann::json>> send_gemini(const CloudProvider& provider, const AuthHeader& auth, Upload& audio,
                                                 const jobs::TranscriptionOptions& options) {
    auto envelope = upload::build_json_body(options, audio.source.mime_type);
    if (!envelope) co_return base::fail(std::move(envelope.error()));
    auto total = upload::json_body_length(audio.source.upload_length, envelope->prefix.size(), envelope->suffix.size());
    if (!total) co_return base::fail(audio_too_large());

    if (*total <= gemini_inline_limit) {
        auto body = co_await upload::body_from_saved_audio(audio.source, std::move(*envelope));
        if (!body) co_return base::fail(std::move(body.error()));
        auto request = post(generate_url(provider, options), auth);
        request.headers.push_back("content-type: application/json");
        request.headers.push_back("content-length: " + std::to_string(body->size));
        request.body = std::move(*body);
        co_return co_await exchange(*provider.client(), std::move(request));
    }

    GeminiFileRequest file_request{*provider.client(), provider.base_url(), auth.value, &audio.source, provider.gemini_files()};
    auto file = co_await gemini_file_for(file_request);
    if (!file) co_return base::fail(std::move(file.error()));
    const nlohmann::json part = {{"fileData", {{"fileUri", file->uri}, {"mimeType", file->mime_type}}}};
    auto request = post(generate_url(provider, options), auth);
    request.headers.push_back("content-type: application/json");
    request.body = upload::memory_body(json_records::value_to_compact(upload::gemini_request(options, part)));
    co_return co_await exchange(*provider.client(), std::move(request));
}

}  // namespace

std::vector<FormField> openai_fields(const jobs::TranscriptionOptions& options, const AudioType& type,
                                     http_client::BodySource audio) {
    const std::string& model = options.selection.model;
    const auto& hints = options.vocabulary.hints;
    std::vector<FormField> fields;
    fields.emplace_back(FileField{"file", "recording." + type.extension, type.mime_type, std::move(audio)});
    fields.emplace_back(TextField{"model", model});
    fields.emplace_back(TextField{"response_format", "json"});
    if (model == "gpt-transcribe") {
        if (options.input_language == InputLanguage::mixed) {
            fields.emplace_back(TextField{"languages[]", "he"});
            fields.emplace_back(TextField{"languages[]", "en"});
        } else {
            fields.emplace_back(TextField{"languages[]", std::string(language_code(options.input_language))});
        }
        for (const auto& hint : hints) fields.emplace_back(TextField{"keywords[]", hint});
    } else if (options.input_language != InputLanguage::mixed) {
        fields.emplace_back(TextField{"language", std::string(language_code(options.input_language))});
    }
    if (model == "whisper-1") {
        if (!hints.empty()) {
            std::string joined;
            for (const auto& hint : hints) {
                if (!joined.empty()) joined += ", ";
                joined += hint;
            }
            fields.emplace_back(TextField{"prompt", std::move(joined)});
        }
    } else {
        fields.emplace_back(TextField{"prompt", transcription_prompt(options)});
    }
    return fields;
}

std::vector<FormField> xai_fields(const jobs::TranscriptionOptions& options, const AudioType& type,
                                  http_client::BodySource audio) {
    std::vector<FormField> fields;
    fields.emplace_back(TextField{"model", options.selection.model});
    fields.emplace_back(TextField{"language", std::string(language_code(options.input_language))});
    fields.emplace_back(TextField{"format", "true"});
    for (const auto& hint : options.vocabulary.hints) fields.emplace_back(TextField{"keyterm", hint});
    fields.emplace_back(FileField{"file", "recording." + type.extension, type.mime_type, std::move(audio)});
    return fields;
}

rt::Task<api::Result<Transcript>> request_transcription(std::shared_ptr<const CloudProvider> provider, jobs::OpenedAudio audio,
                                                        jobs::TranscriptionOptions options) {
    const ProviderId id = provider->provider();
    // Lambdas are named before they are awaited: g++ 12 may destroy a temporary's captures twice.
    auto read_key = [provider] { return provider->auth_header(); };
    auto auth = co_await rt::blocking(std::move(read_key));
    if (!auth) co_return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(no_key_message), false));
    if (!provider->client())
        co_return base::fail(
            ApiError::make(ErrorCode::provider_unavailable, std::string(endpoints::client_unavailable_message), false));
    if (!audio) co_return base::fail(saved_audio_unreadable());
    const recordings::RecordingMetadata& metadata = audio->metadata;
    auto type = check_request_limits(id, metadata, options);
    if (!type) co_return base::fail(std::move(type.error()));

    const base::Uuid attempt = metadata.id;
    latency::mark(attempt, "preparation_started");
    const std::uint64_t limit = max_upload_bytes(id);

    auto open = [path = audio->audio_path, length = metadata.byte_length, limit] {
        return upload::open_saved_audio(path, length, limit);
    };
    auto saved = co_await rt::blocking(std::move(open));
    if (!saved) co_return base::fail(std::move(saved.error()));

    Upload chosen;
    chosen.source.checkpoint_path = audio->audio_path.parent_path() / recordings::checkpoint_file_name;
    std::optional<upload::SavedAudio> pcm;
    if (audio->prepared) {
        auto look = [prepared = *audio->prepared] { return usable_prepared(prepared.path, prepared.byte_length); };
        pcm = co_await rt::blocking(std::move(look));
    } else if (auto ledger = provider->ledger()) {
        chosen.copy = co_await normalize::prepare_reserved(std::move(ledger), audio->audio_path, metadata.byte_length);
        if (chosen.copy) {
            auto look = [copy = chosen.copy->path(), length = chosen.copy->byte_length()] { return usable_prepared(copy, length); };
            pcm = co_await rt::blocking(std::move(look));
        }
    }
    if (pcm) {
        auto head = upload::wav_header(pcm->length);
        if (!head) co_return base::fail(std::move(head.error()));
        chosen.prepared = true;
        chosen.type = AudioType{"audio/wav", "wav"};
        chosen.source.head = std::move(*head);
        chosen.source.upload_length = chosen.source.head.size() + pcm->length;
        chosen.source.file = std::move(pcm->file);
        saved->file = platform::files::File();
    } else {
        chosen.copy.reset();
        chosen.type = *type;
        chosen.source.upload_length = saved->length;
        chosen.source.file = std::move(saved->file);
    }
    chosen.source.mime_type = chosen.type.mime_type;

    if (auto size = check_upload_length(id, chosen.source.upload_length); !size) co_return base::fail(std::move(size.error()));
    if (!chosen.prepared) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(12, chosen.source.upload_length));
        auto read = [fd = chosen.source.file.fd(), count] { return first_bytes(fd, count); };
        auto head = co_await rt::blocking(std::move(read));
        if (!head) co_return base::fail(std::move(head.error()));
        if (!container_matches(chosen.type.extension, *head)) co_return base::fail(container_mismatch());
    }
    latency::record_text_detail(attempt, "cloud_upload", chosen.prepared ? "prepared_16k_mono" : "original");
    if (id == ProviderId::grok && chosen.type.extension == "webm") co_return base::fail(unsupported_mime());
    latency::record_number_detail(attempt, "cloud_upload_bytes", chosen.source.upload_length);
    latency::mark(attempt, "preparation_finished");
    latency::mark(attempt, "cloud_request_started");
    latency::mark(attempt, "final_inference_start");

    api::Result<nlohmann::json> reply = base::fail(unsupported_selection());
    switch (id) {
        case ProviderId::openai: reply = co_await send_openai(*provider, *auth, chosen, options); break;
        case ProviderId::grok: reply = co_await send_xai(*provider, *auth, chosen, options); break;
        case ProviderId::gemini: reply = co_await send_gemini(*provider, *auth, chosen, options); break;
        case ProviderId::local:
        case ProviderId::openrouter: break;
    }
    if (!reply) co_return base::fail(std::move(reply.error()));
    latency::mark(attempt, "cloud_request_finished");
    latency::mark(attempt, "final_inference_done");

    auto text = id == ProviderId::gemini ? gemini_text(*reply) : plain_text(*reply);
    if (!text) co_return base::fail(std::move(text.error()));
    Transcript transcript;
    transcript.raw_text = std::move(*text);
    transcript.selection = options.selection;
    transcript.execution_location = ExecutionLocation::cloud;
    transcript.input_language = options.input_language;
    transcript.output_language = PreserveLanguage{};
    co_return transcript;
}

}  // namespace providers::cloud
