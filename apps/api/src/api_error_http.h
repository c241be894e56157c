#pragma once
// The one road from an ApiError to its HTTP answer: the status of its code, the ErrorEnvelope
// body and, for a retryable error, `retry-after` in whole seconds.
#include "api_error.h"
#include "http/message.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace api {

int http_status(ErrorCode code);

// The advised delay in whole seconds: the delay rounded up (the sum saturating, never
// wrapping), or 30 when the error names none.
std::uint64_t retry_after_seconds(std::optional<std::uint64_t> retry_after_ms);

// Status 200, `content-type` application/json, the compact ErrorEnvelope of `error`. Routes
// that answer an error with a status of their own start from here.
http::Response error_response(const ApiError& error);

// error_response with the status of the code and, when retryable, `retry-after`.
http::Response to_http_response(ApiError error);

// rate_limited, retryable, no delay: busy stores and full request slots.
ApiError rate_limited(std::string_view message);
// provider_unavailable, retryable, no delay: a local model, runtime or worker that cannot serve.
ApiError provider_unavailable(std::string_view message);

}  // namespace api
