#include "api_error_http.h"

#include "api_error_json.h"
#include "json_records/envelope.h"
#include "json_records/records.h"

#include <limits>
#include <string>

namespace api {

int http_status(ErrorCode code) {
    switch (code) {
        case ErrorCode::not_implemented: return 501;
        case ErrorCode::provider_unavailable: return 503;
        case ErrorCode::invalid_request: return 400;
        case ErrorCode::recording_not_found: return 404;
        case ErrorCode::audio_not_saved: return 409;
        case ErrorCode::idempotency_conflict: return 409;
        // A provider refused the program's own credential: the page's request was not at fault.
        case ErrorCode::authentication_failed: return 503;
        case ErrorCode::rate_limited: return 429;
        case ErrorCode::provider_timeout: return 503;
        case ErrorCode::provider_failed: return 503;
        case ErrorCode::invalid_provider_response: return 503;
        case ErrorCode::storage_failed: return 503;
        case ErrorCode::unsupported_capability: return 422;
        case ErrorCode::interrupted: return 400;
        case ErrorCode::storage_full: return 507;
    }
    return 500;
}

std::uint64_t retry_after_seconds(std::optional<std::uint64_t> retry_after_ms) {
    if (!retry_after_ms) return 30;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rounded = *retry_after_ms > max - 999 ? max : *retry_after_ms + 999;
    return rounded / 1000;
}

http::Response error_response(const ApiError& error) {
    http::Response response;
    response.headers.set("content-type", std::string(http::json_content_type));
    std::string body;
    body.reserve(128);
    json_records::write_compact(json_records::ErrorEnvelope<ApiError>{json_records::ApiVersion::v1, error}, body);
    response.body = http::Body::from_bytes(std::move(body));
    return response;
}

http::Response to_http_response(ApiError error) {
    http::Response response = error_response(error);
    response.status = http_status(error.code);
    if (error.retryable) response.headers.set("retry-after", std::to_string(retry_after_seconds(error.retry_after_ms)));
    return response;
}

ApiError rate_limited(std::string_view message) {
    return ApiError::make(ErrorCode::rate_limited, std::string(message), true);
}

ApiError provider_unavailable(std::string_view message) {
    return ApiError::make(ErrorCode::provider_unavailable, std::string(message), true);
}

}  // namespace api
