#include "local_stt/saved_audio.h"

#include "latency/trace.h"
#include "local_stt/errors.h"
#include "local_stt/inference.h"
#include "local_stt/managed.h"
#include "local_stt/mixed.h"
#include "local_stt/pcm.h"
#include "local_stt/prepared.h"
#include "local_stt/segment_cache.h"
#include "local_stt/silence.h"
#include "local_stt/text.h"
#include "platform/files.h"
#include "runtime/runtime.h"

namespace local_stt {
namespace {

using api::ApiError;
using api::ErrorCode;

api::Result<void> probe_failure(ProbeOutcome outcome, const Client& client) {
    switch (outcome) {
        case ProbeOutcome::healthy: return {};
        case ProbeOutcome::model_unreadable:
            return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(model_unreadable_message), false));
        case ProbeOutcome::converter_unreadable:
            return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(converter_unreadable_message), false));
        case ProbeOutcome::invalid:
            return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(invalid_health_message), false));
        case ProbeOutcome::unreachable:
        case ProbeOutcome::loading:
        case ProbeOutcome::timed_out: break;
    }
    return base::fail(client.user_message());
}

// Whole-recording or window-by-window recognition of 16 kHz mono PCM.
rt::Task<api::Result<std::string>> recognize_pcm(Client& client, const Config& config, const base::Uuid& id,
                                                 const jobs::TranscriptionOptions& options, std::string pcm, bool live,
                                                 bool previewed) {
    const RequestOptions request = client.request_options(options, id, "");
    if (!previewed && options.input_language != providers::InputLanguage::mixed) {
        std::string wav = mixed::wav_window(pcm);
        pcm = {};
        if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
            co_return base::fail(ApiError::make(ErrorCode::provider_failed, "Audio conversion did not produce WAV data; saved audio is retained.", true));
        co_return co_await infer(std::nullopt, std::move(wav), client, config, request, id, live);
    }
    if (pcm.empty() || pcm.size() % 2 != 0) co_return base::fail(malformed_output());
    auto split = [&pcm, previewed] { return previewed ? mixed::preview_windows(pcm) : mixed::long_windows(pcm); };
    std::vector<mixed::Window> windows;
    try {
        windows = co_await rt::blocking(std::move(split));
    } catch (...) {
        co_return base::fail(malformed_output());
    }
    std::string transcript;
    bool inferred = false;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto [start, end] = windows[i];
        // A live call leaves the last window and one too close to the end for the next call.
        if (live && (i + 1 == windows.size() || end + 3'200 > pcm.size())) break;
        std::string wav = mixed::wav_window(std::string_view(pcm).substr(start, end - start));
        const auto key = segment_cache::cache_key(id, config, request, wav);
        std::optional<std::string> text;
        if (previewed) text = client.with_cache([&](auto& cache) { return cache.lookup(key); });
        if (!text) {
            if (live && inferred) break;
            auto recognised = co_await infer(std::nullopt, std::move(wav), client, config, request, id, live);
            if (!recognised) co_return base::fail(std::move(recognised.error()));
            if (previewed) client.with_cache([&](auto& cache) { cache.insert(id, key, *recognised); });
            inferred = true;
            text = std::move(*recognised);
        }
        if (transcript.size() + text->size() >= transcript_limit) co_return base::fail(malformed_output());
        append_piece(transcript, *text);
    }
    co_return transcript;
}

}  // namespace

rt::Task<api::Result<providers::Transcript>> transcribe_saved_audio(Client& client, Config config, recordings::OpenedAudio audio,
                                                                    jobs::TranscriptionOptions options, bool live) {
    const base::Uuid id = audio.metadata.id;
    const bool previewed = live || client.with_cache([&](auto& cache) { return cache.recently_previewed(id); });

    if (!client.healthy_recently()) {
        auto endpoint = client.endpoint();
        if (!endpoint) {
            client.set_last_healthy_at(std::nullopt);
            if (client.mode() == ClientMode::managed) {
                const auto state = client.manager()->worker_state();
                if (std::holds_alternative<managed::worker::MissingRuntime>(state))
                    co_return base::fail(probe_failure(ProbeOutcome::converter_unreadable, client).error());
                if (std::holds_alternative<managed::worker::MissingWeights>(state))
                    co_return base::fail(probe_failure(ProbeOutcome::model_unreadable, client).error());
            }
            co_return base::fail(client.user_message());
        }
        const ProbeOutcome outcome = co_await probe_health_bounded(client, *endpoint);
        if (outcome == ProbeOutcome::healthy) {
            client.set_last_healthy_at(std::chrono::steady_clock::now());
        } else {
            client.set_last_healthy_at(std::nullopt);
            co_return base::fail(probe_failure(outcome, client).error());
        }
    }

    api::Result<std::string> text;
    if (audio.prepared) {
        // The saved audio must still be there, whole, even though the prepared copy is what is read.
        auto check = [path = audio.audio_path, length = audio.metadata.byte_length, live]() {
            auto status = platform::files::lstat(path);
            return status && status->type == platform::files::FileType::regular && status->size >= length &&
                   (live || status->size == length);
        };
        bool present = false;
        try {
            present = co_await rt::blocking(std::move(check));
        } catch (...) {
        }
        if (!present) co_return base::fail(saved_audio_unreadable());
        std::optional<silence::TrimmedAudio> trimmed;
        const recordings::OpenedAudio* source = &audio;
        if (!live) {
            auto pass = co_await silence::silence_pass(audio);
            if (!pass) co_return base::fail(std::move(pass.error()));
            trimmed.emplace(std::move(*pass));
            source = &trimmed->audio();
        }
        text = co_await prepared::recognize_prepared(client, config, options, *source, live);
    } else {
        auto pcm = co_await pcm::convert_saved_audio(audio, config);
        if (!pcm) co_return base::fail(std::move(pcm.error()));
        std::string prepared = std::move(*pcm);
        if (!live) {
            auto trim = [&prepared, id] { return silence::trim_silence(id, prepared); };
            try {
                prepared = co_await rt::blocking(std::move(trim));
            } catch (...) {
                co_return base::fail(malformed_output());
            }
        }
        text = co_await recognize_pcm(client, config, id, options, std::move(prepared), live, previewed);
    }
    if (!text) co_return base::fail(std::move(text.error()));
    co_return providers::Transcript{std::move(*text), options.selection, providers::ExecutionLocation::self_hosted_server,
                                    options.input_language, options.output_language};
}

}  // namespace local_stt
