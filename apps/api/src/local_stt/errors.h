#pragma once
// The fixed errors of the local speech engine. Every text ends by saying what stays saved.
#include "api_error.h"

#include <string_view>

namespace local_stt {

inline constexpr std::string_view timed_out_message = "Local transcription timed out; saved audio is retained for retry.";
inline constexpr std::string_view malformed_output_message =
    "Local runtime returned malformed or oversized output; saved audio is retained.";
inline constexpr std::string_view unreachable_message =
    "The local speech worker could not be reached. Restart the local model in Settings → Transcription, then retry the saved audio.";
inline constexpr std::string_view unconfigured_message =
    "No local transcription model is configured. Select a model in Settings → Transcription, then retry the saved audio.";
inline constexpr std::string_view busy_message =
    "The local speech worker is busy with another transcription. Saved audio can be retried when it finishes.";
inline constexpr std::string_view identity_message =
    "The local speech worker's identity could not be verified. Restart or update Velloran Sorvane, then retry the saved audio.";
inline constexpr std::string_view inference_failed_message = "Local inference failed; saved audio is retained for retry.";
inline constexpr std::string_view byte_limit_message =
    "Audio exceeds the configured local byte limit; retained audio can be segmented or retried with a larger limit.";
inline constexpr std::string_view unreadable_message = "Saved audio is missing or unreadable.";
inline constexpr std::string_view conversion_failed_message = "Audio conversion failed; saved audio is retained for retry.";
inline constexpr std::string_view model_unreadable_message =
    "The selected local model file is missing or unreadable. Verify it in Settings → Transcription, then retry the saved audio.";
inline constexpr std::string_view converter_unreadable_message =
    "The bundled audio converter is missing or unreadable. Reinstall or update Velloran Sorvane, then retry the saved audio.";
inline constexpr std::string_view invalid_health_message =
    "The local speech worker returned an invalid or unauthenticated health response. Update Velloran Sorvane to repair its bundled runtime, then retry the saved audio.";

// provider_timeout, retryable: the endpoint's time-out passed, or the HTTP client timed out.
api::ApiError timed_out();
// provider_unavailable, retryable: the worker does not answer.
api::ApiError local_worker_unreachable();
// invalid_provider_response, retryable.
api::ApiError malformed_output();
// audio_not_saved, not retryable.
api::ApiError saved_audio_unreadable();
// unsupported_capability, not retryable.
api::ApiError audio_too_large();
// provider_failed, retryable.
api::ApiError conversion_failed();
// audio_not_saved, not retryable; the file error itself is dropped.
api::ApiError saved_audio_file_error();

}  // namespace local_stt
