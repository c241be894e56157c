#include "local_stt/inference.h"

#include "dictation_audio/wav.h"
#include "json_records/records.h"
#include "latency/trace.h"
#include "local_stt/auth.h"
#include "local_stt/errors.h"
#include "http_client/client.h"
#include "local_stt/records.h"
#include "local_stt/repetition.h"
#include "local_stt/segment_cache.h"
#include "local_stt/speech.h"
#include "local_stt/text.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace local_stt {
namespace {

using api::ApiError;
using api::ErrorCode;

ApiError transport_error(const http_client::Failure& failure) {
    return failure.kind == http_client::TransportError::timed_out ? timed_out() : local_worker_unreachable();
}

std::string_view language_word(providers::InputLanguage l) {
    switch (l) {
        case providers::InputLanguage::en: return "en";
        case providers::InputLanguage::he: return "he";
        case providers::InputLanguage::mixed: break;
    }
    return "auto";
}

std::vector<std::string> auth_headers(const Config& endpoint) {
    if (!endpoint.identity) return {};
    return {"Authorization: " + bearer_value(*endpoint.identity)};
}

// One JSON value and nothing after it but space, tab, CR and LF: the codec's whole-document rule.
template <class T>
std::optional<T> parse(std::string_view body) {
    auto value = json_records::read_bytes<T>(body);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

DecodingParameters decoding_parameters(std::uint64_t l, std::string_view model) {
    const bool ivrit = model == "ivrit-turbo";
    if (l > 480'080) return DecodingParameters{0, ivrit};
    if (ivrit) return DecodingParameters{768, true};
    if (l >= 48'000 && l <= 304'080) return DecodingParameters{512, true};
    return DecodingParameters{768, true};
}

bool is_readable_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    char byte;
    ok = ok && ::read(fd, &byte, 1) == 1;
    ::close(fd);
    return ok;
}

rt::Task<ProbeOutcome> probe_health(Client& client, Config endpoint) {
    auto model_ok = [path = endpoint.model_path] { return is_readable_file(path); };
    auto converter_ok = [path = endpoint.converter_path] { return is_readable_file(path); };
    const bool model = co_await rt::blocking(std::move(model_ok));
    if (!model) co_return ProbeOutcome::model_unreadable;
    const bool converter = co_await rt::blocking(std::move(converter_ok));
    if (!converter) co_return ProbeOutcome::converter_unreadable;
    http_client::Request request;
    request.url = with_path(endpoint.url, "/health");
    request.headers = auth_headers(endpoint);
    request.body_limit = health_body_limit;
    request.read_body_on_error_status = true;
    if (endpoint.identity) request.expected_instance = endpoint.identity->instance_id;
    auto answer = co_await http_client::perform(std::move(request));
    if (!answer) co_return ProbeOutcome::unreachable;
    if (endpoint.identity) {
        auto found = answer->headers.find("x-tamble-instance");
        if (found == answer->headers.end() || found->second != endpoint.identity->instance_id) co_return ProbeOutcome::invalid;
    }
    if (answer->body_too_large || !answer->body_read) co_return ProbeOutcome::invalid;
    auto health = parse<Health>(answer->body);
    if (!health) co_return ProbeOutcome::invalid;
    if (answer->status >= 200 && answer->status < 300 && health->status == "ok") {
        const bool warm = health->tamble_protocol == 1u && health->warm == true;
        client.set_warm_worker_url(warm ? std::optional<std::string>(endpoint.url) : std::nullopt);
        co_return ProbeOutcome::healthy;
    }
    if (answer->status == 503 && health->status == "loading model") co_return ProbeOutcome::loading;
    co_return ProbeOutcome::invalid;
}

rt::Task<ProbeOutcome> probe_health_bounded(Client& client, Config endpoint) {
    auto bounded = co_await rt::with_timeout(probe_limit, probe_health(client, std::move(endpoint)));
    if (!bounded) co_return ProbeOutcome::timed_out;
    co_return *bounded;
}

rt::Task<void> finalize(Client& client, Config endpoint) {
    if (client.warm_worker_url() != endpoint.url) co_return;
    http_client::Request request;
    request.method = "POST";
    request.url = with_path(endpoint.url, "/tamble/finalize");
    request.headers = auth_headers(endpoint);
    request.empty_body = true;
    request.total_limit = std::chrono::milliseconds(500);
    request.body_limit = health_body_limit;
    auto ignored = co_await http_client::perform(std::move(request));
    (void)ignored;
}

rt::Task<api::Result<std::string>> send_inference(std::string audio, DecodingParameters parameters, Client& client,
                                                  Config endpoint, RequestOptions options, bool preview) {
    const double seconds = audio.size() < 44 ? 0.0 : static_cast<double>(audio.size() - 44) / 32'000.0;
    std::string prompt;
    for (const auto& hint : options.vocabulary.hints) prompt += (prompt.empty() ? "" : ", ") + hint;
    http_client::Request request;
    request.method = "POST";
    request.url = endpoint.url;
    request.headers = auth_headers(endpoint);
    request.body_limit = inference_body_limit;
    if (endpoint.identity) request.expected_instance = endpoint.identity->instance_id;
    std::vector<http_client::FormField> form = {
        {"file", std::move(audio), "recording.wav", "audio/wav"},
        {"language", std::string(language_word(options.input_language)), "", ""},
        {"response_format", parameters.no_timestamps ? "json" : "verbose_json", "", ""},
        {"translate", "false", "", ""},
        {"temperature", "0.0", "", ""},
        {"best_of", "2", "", ""},
        {"beam_size", "-1", "", ""},
        {"temperature_inc", "0.5", "", ""},
        {"carry_initial_prompt", "true", "", ""},
        {"no_language_probabilities", "true", "", ""},
        {"prompt", prompt, "", ""},
        {"audio_ctx", std::to_string(parameters.audio_ctx), "", ""},
        {"no_timestamps", parameters.no_timestamps ? "true" : "false", "", ""},
    };
    if (client.warm_worker_url() == endpoint.url) form.push_back({"tamble_preview", preview ? "true" : "false", "", ""});
    request.form = std::move(form);

    auto answer = co_await http_client::perform(std::move(request));
    if (!answer) co_return base::fail(transport_error(answer.error()));
    if (endpoint.identity) {
        auto found = answer->headers.find("x-tamble-instance");
        if (found == answer->headers.end() || found->second != endpoint.identity->instance_id)
            co_return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(identity_message), true));
    }
    if (answer->status < 200 || answer->status > 299) {
        const ErrorCode code = answer->status == 503 ? ErrorCode::provider_unavailable : ErrorCode::provider_failed;
        co_return base::fail(ApiError::make(code, std::string(inference_failed_message), answer->status >= 500 && answer->status <= 599));
    }
    if (answer->body_too_large || !answer->body_read) co_return base::fail(malformed_output());
    if (!parameters.no_timestamps) {
        if (auto verbose = parse<Verbose>(answer->body)) {
            std::vector<repetition::SegmentView> views;
            for (const auto& s : verbose->segments) views.push_back({s.text, s.start.value_or(0.0)});
            if (repetition::drops_sign_off(views, seconds)) views.pop_back();
            std::string joined;
            for (std::size_t i = 0; i < views.size(); ++i) {
                if (i) joined += '\n';
                joined.append(views[i].text);
            }
            co_return join_lines(joined);
        }
    }
    auto output = parse<Output>(answer->body);
    if (!output) co_return base::fail(malformed_output());
    co_return join_lines(output->text);
}

rt::Task<api::Result<std::string>> infer(std::optional<std::pair<std::uint64_t, std::uint64_t>> window, std::string audio,
                                         Client& client, Config endpoint, RequestOptions options, base::Uuid recording_id,
                                         bool preview) {
    if (!window || window->first == 0) {
        auto wav = dictation_audio::read_wav(audio);
        if (wav && wav->sample_rate == 16'000 && wav->channels == 1 &&
            speech::holds_no_speech(std::string_view(reinterpret_cast<const char*>(wav->pcm.data()), wav->pcm.size()))) {
            latency::mark(recording_id, "no_speech_skipped");
            co_return std::string();
        }
    }
    latency::mark(recording_id, preview ? "preview_inference_start" : "final_inference_start");
    latency::count_detail(recording_id, preview ? "preview_inference_calls" : "final_inference_calls");
    // The preview's record lives exactly as long as this call, however it ends (abandonment included).
    struct InFlightRelease {
        Client* client = nullptr;
        ~InFlightRelease() {
            if (client) release_in_flight_preview(*client);
        }
    } in_flight;
    if (preview) {
        client.set_in_flight_preview(InFlightPreview{window, recording_id, segment_cache::cache_key(recording_id, endpoint, options, audio)});
        in_flight.client = &client;
    } else {
        latency::record_number_detail(recording_id, "final_window_ms", audio.size() / 32);
    }
    const DecodingParameters parameters = decoding_parameters(audio.size(), endpoint.model);
    const double seconds = audio.size() < 44 ? 0.0 : static_cast<double>(audio.size() - 44) / 32'000.0;
    latency::record_number_detail(recording_id, "audio_ctx", parameters.audio_ctx);
    latency::record_flag_detail(recording_id, "no_timestamps", parameters.no_timestamps);
    std::optional<std::string> kept;
    if (parameters.audio_ctx != 0) kept = audio;

    auto first = co_await send_inference(std::move(audio), parameters, client, endpoint, options, preview);
    if (!first) co_return base::fail(std::move(first.error()));
    std::string text = std::move(*first);

    // Loop control: count, retry once with the worker's own context, keep the better, cut what loops.
    if (auto loop = repetition::detect_loop(text)) {
        latency::count_detail(recording_id, "recognition_loop_detected");
        if (kept) {
            latency::count_detail(recording_id, "recognition_loop_retried");
            auto second = co_await send_inference(std::move(*kept), DecodingParameters{0, parameters.no_timestamps}, client,
                                                  endpoint, options, preview);
            if (!second) co_return base::fail(std::move(second.error()));
            auto again = repetition::detect_loop(*second);
            if (!again || again->repeats < loop->repeats) text = std::move(*second);
        }
        if (auto current = repetition::detect_loop(text); current && seconds > 0) {
            const double density = static_cast<double>(repetition::tokenize(text).size()) / seconds;
            if (density > 5.0) {
                latency::count_detail(recording_id, "recognition_loop_collapsed");
                text = repetition::collapse_loop(text, *current);
            }
        }
    }
    latency::mark(recording_id, preview ? "preview_inference_done" : "final_inference_done");
    co_return text;
}

}  // namespace local_stt
