#pragma once
// JSON bodies of the API: answers built from an Envelope or a free-form value, and request
// bodies read as one Envelope of the route's payload, with the five ways a body is refused and
// the two styles of answering a refusal.
#include "base/result.h"
#include "http/message.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "runtime/task.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Status 200, `content-type` application/json, the compact text of `envelope`.
template <class T>
Response json_response(const json_records::Envelope<T>& envelope) {
    Response response;
    response.headers.set("content-type", std::string(json_content_type));
    response.body = Body::from_bytes(json_records::to_compact(envelope));
    return response;
}

// The same for `data` wrapped in an Envelope of version "1".
template <class T>
Response envelope_response(T data) {
    return json_response(json_records::Envelope<T>{json_records::ApiVersion::v1, std::move(data)});
}

// A free-form value without envelope; object keys come out in ascending byte order.
Response value_response(const nlohmann::json& value);

enum class RejectionKind : std::uint8_t {
    content_type,  // no JSON content type: the body is not read
    length_limit,  // more than the route's limit or the request cap
    body_failure,  // receiving the body failed otherwise (the idle deadline, a broken stream)
    syntax_error,  // not JSON, cut short, or more than white space after the envelope
    data_error,    // JSON that does not fit the envelope or its payload
};

struct BodyRejection {
    RejectionKind kind = RejectionKind::syntax_error;
    // The reading error with its key path and position, or what the body reader reported.
    std::string cause;
};

// "application/json", or any "application/…+json", parameters allowed; letter case ignored.
bool is_json_content_type(const Headers& headers);

// The content-type check, then the whole body under the route's limit (the request cap of the
// limit layer applies as well).
rt::Task<base::Expected<std::string, BodyRejection>> read_json_bytes(Request& request);

BodyRejection rejection_of(const json_records::ReadError& error);

// One Envelope of T, nothing but white space after it; the payload on success.
template <class T>
base::Expected<T, BodyRejection> parse_envelope(std::string_view bytes) {
    auto envelope = json_records::read_request_body<json_records::Envelope<T>>(bytes);
    if (!envelope) return base::fail(rejection_of(envelope.error()));
    return std::move(envelope->data);
}

template <class T>
rt::Task<base::Expected<T, BodyRejection>> read_json_body(Request& request) {
    auto bytes = co_await read_json_bytes(request);
    if (!bytes) co_return base::fail(std::move(bytes.error()));
    co_return parse_envelope<T>(*bytes);
}

// The HTTP layer's own plain-text answer (status 415, 413, 400 or 422), which names the cause.
Response standard_rejection(const BodyRejection& rejection);
// invalid_request with the route's own sentence, not retryable; the cause is dropped. Without a
// status, the one of invalid_request (400).
Response sentence_rejection(std::string_view sentence);
Response sentence_rejection(std::string_view sentence, int status);

}  // namespace http
