#pragma once
// Settings of an external speech worker, read from the environment, their validation, and the
// check every local transcription request passes before any audio is touched.
#include "api_error.h"
#include "jobs/records.h"
#include "limits/setting.h"
#include "local_stt/auth.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace local_stt {

inline constexpr std::chrono::seconds default_timeout{300};
inline constexpr std::uint64_t default_max_audio_bytes = 67'108'864;
inline constexpr std::uint64_t largest_max_audio_bytes = 1'073'741'824;
inline constexpr std::string_view default_converter = "/usr/bin/ffmpeg";
inline constexpr std::string_view refusal_message =
    "Local configuration requires an HTTP /inference URL, an allowlisted model, absolute model/runtime paths and positive limits (audio at most 1 GiB).";

// The settings of one worker endpoint.
struct Config {
    std::string url;  // the worker's /inference URL
    std::string model;
    std::filesystem::path model_path;
    std::filesystem::path converter_path;
    std::optional<WorkerIdentity> identity;  // absent for settings from the environment
    std::chrono::seconds timeout = default_timeout;
    std::uint64_t max_audio_bytes = default_max_audio_bytes;

    bool operator==(const Config&) const = default;
};

// TAMBLE_LOCAL_STT_URL, _MODEL, _MODEL_PATH, _FFMPEG, _TIMEOUT_SECONDS, _MAX_AUDIO_BYTES, in that
// order; the first step without a usable value gives no settings. Nothing is trimmed.
std::optional<Config> config_from_environment(const limits::setting::Environment& env);

// What validation makes of the client's own limits: the variables read again, with their defaults.
struct ClientLimits {
    std::chrono::seconds timeout = default_timeout;
    std::uint64_t max_audio_bytes = default_max_audio_bytes;
};
ClientLimits client_limits(const limits::setting::Environment& env);

// nothing, or refusal_message.
base::Expected<void, std::string_view> validate(const Config& config);

// An unsigned decimal with an optional leading "+"; empty, a lone sign, any other character or
// an overflow is nothing. 0 reads as 0.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

struct Url {
    std::string scheme;
    std::string host;
    std::string port;
    std::string user;
    std::string password;
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
};
// An absolute URL in the usual sense, or nothing.
std::optional<Url> parse_url(std::string_view text);
// The same URL with its path replaced (for /health and /tamble/finalize).
std::string with_path(std::string_view url, std::string_view path);
bool is_loopback_host(std::string_view host);

// The request checks that do not need the client: provider local, the endpoint's model, a
// preserved output (Hebrew input for ivrit-turbo), a valid vocabulary. `managed` picks the error of
// a model mismatch. The endpoint resolution itself is the client's.
api::Result<void> check_request(const jobs::TranscriptionOptions& options, const Config& endpoint, bool managed);

}  // namespace local_stt
