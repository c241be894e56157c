#pragma once
// The client side of the worker protocol: the health probe, the finalize notice, and one
// inference call for a window of WAV audio with its decoding parameters and loop control.
#include "api_error.h"
#include "base/uuid.h"
#include "local_stt/client.h"
#include "local_stt/settings.h"
#include "runtime/task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace local_stt {

enum class ProbeOutcome { model_unreadable, converter_unreadable, unreachable, loading, invalid, healthy, timed_out };

inline constexpr std::uint64_t inference_body_limit = 1'048'576;
inline constexpr std::uint64_t health_body_limit = 4'096;

struct DecodingParameters {
    std::uint32_t audio_ctx = 0;
    bool no_timestamps = true;
    bool operator==(const DecodingParameters&) const = default;
};
// From the window's length in bytes, header included, and the model id.
DecodingParameters decoding_parameters(std::uint64_t wav_bytes, std::string_view model);

// A regular, non-empty file (not a link) from which one byte can be read.
bool is_readable_file(const std::filesystem::path& path);

// Never fails; the caller bounds it (probe_limit) and maps timed_out.
rt::Task<ProbeOutcome> probe_health(Client& client, Config endpoint);
// The probe bounded by probe_limit.
rt::Task<ProbeOutcome> probe_health_bounded(Client& client, Config endpoint);
// POST /tamble/finalize when this endpoint is the warm one; at most 500 ms; never fails.
rt::Task<void> finalize(Client& client, Config endpoint);

// One exchange: the multipart form, identity and status checks, the answer's text.
rt::Task<api::Result<std::string>> send_inference(std::string audio, DecodingParameters parameters, Client& client,
                                                  Config endpoint, RequestOptions options, bool preview);

// The whole call for one window: the no-speech shortcut, latency marks, the exchange, loop control.
// `window` is the byte range within a prepared source, when there is one.
rt::Task<api::Result<std::string>> infer(std::optional<std::pair<std::uint64_t, std::uint64_t>> window, std::string audio,
                                         Client& client, Config endpoint, RequestOptions options, base::Uuid recording_id,
                                         bool preview);

}  // namespace local_stt
