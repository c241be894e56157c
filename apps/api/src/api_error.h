#pragma once
// The failure value of every local API operation: a machine-readable code, one user-facing
// sentence, and whether (and when) the same request may be tried again.
#include "base/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

enum class ErrorCode {
    not_implemented,
    provider_unavailable,
    invalid_request,
    recording_not_found,
    audio_not_saved,
    idempotency_conflict,
    authentication_failed,
    rate_limited,
    provider_timeout,
    provider_failed,
    invalid_provider_response,
    storage_failed,
    unsupported_capability,
    interrupted,
    storage_full,
};

inline constexpr std::array<std::string_view, 15> error_code_words = {
    "not_implemented",      "provider_unavailable",  "invalid_request",           "recording_not_found",
    "audio_not_saved",      "idempotency_conflict",  "authentication_failed",     "rate_limited",
    "provider_timeout",     "provider_failed",       "invalid_provider_response", "storage_failed",
    "unsupported_capability", "interrupted",         "storage_full",
};

constexpr std::string_view to_word(ErrorCode code) { return error_code_words[static_cast<std::size_t>(code)]; }

struct ApiError {
    ErrorCode code = ErrorCode::not_implemented;
    std::string message;
    bool retryable = false;
    std::optional<std::uint64_t> retry_after_ms;

    // A new error with the delay unset.
    static ApiError make(ErrorCode code, std::string message, bool retryable) {
        return ApiError{code, std::move(message), retryable, std::nullopt};
    }

    bool operator==(const ApiError&) const = default;
};

template <class T>
using Result = base::Expected<T, ApiError>;

}  // namespace api
