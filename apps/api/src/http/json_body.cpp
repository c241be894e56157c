#include "http/json_body.h"

#include "api_error_http.h"
#include "http/text.h"
#include "json_records/value_tree.h"

namespace http {
namespace {

bool ends_with_json_suffix(std::string_view subtype) {
    return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::string prefixed(std::string_view prefix, std::string_view cause) {
    std::string out(prefix);
    out += ": ";
    out += cause;
    return out;
}

}  // namespace

Response value_response(const nlohmann::json& value) {
    std::string text;
    text.reserve(128);
    json_records::write_value_compact(value, text);
    Response response;
    response.headers.set("content-type", std::string(json_content_type));
    response.body = Body::from_bytes(std::move(text));
    return response;
}

bool is_json_content_type(const Headers& headers) {
    const auto value = headers.get("content-type");
    if (!value || !visible_ascii(*value)) return false;
    const auto parts = split_parameters(*value);
    const std::string_view media = trim_ows(parts.front());
    const auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = media.substr(0, slash), subtype = media.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view param = trim_ows(parts[i]);
        if (param.empty() && i + 1 == parts.size()) break;  // a lone trailing ";"
        const auto equals = param.find('=');
        if (equals == std::string_view::npos || !is_token(param.substr(0, equals))) return false;
        const std::string_view param_value = param.substr(equals + 1);
        if (!parameter_value(param_value)) return false;
    }
    return ascii_iequals(type, "application") && (ascii_iequals(subtype, "json") || ends_with_json_suffix(subtype));
}

rt::Task<base::Expected<std::string, BodyRejection>> read_json_bytes(Request& request) {
    if (!is_json_content_type(request.headers))
        co_return base::fail(BodyRejection{RejectionKind::content_type, "Expected request with `Content-Type: application/json`"});
    auto bytes = co_await collect(request.body, request.body_limit.bytes);
    if (bytes) co_return std::move(*bytes);
    const auto& error = bytes.error();
    const auto kind = error.kind == BodyError::Kind::length_limit ? RejectionKind::length_limit : RejectionKind::body_failure;
    co_return base::fail(BodyRejection{kind, error.message});
}

BodyRejection rejection_of(const json_records::ReadError& error) {
    const auto kind = error.kind == json_records::ErrorKind::data ? RejectionKind::data_error : RejectionKind::syntax_error;
    return BodyRejection{kind, json_records::full_message(error)};
}

Response standard_rejection(const BodyRejection& rejection) {
    switch (rejection.kind) {
        case RejectionKind::content_type:
            return Response::text(415, "Expected request with `Content-Type: application/json`");
        case RejectionKind::length_limit:
            return Response::text(413, prefixed("Failed to buffer the request body", rejection.cause));
        case RejectionKind::body_failure:
            return Response::text(400, prefixed("Failed to buffer the request body", rejection.cause));
        case RejectionKind::syntax_error:
            return Response::text(400, prefixed("Failed to parse the request body as JSON", rejection.cause));
        case RejectionKind::data_error:
            return Response::text(422, prefixed("Failed to deserialize the JSON body into the target type", rejection.cause));
    }
    return Response::text(400, rejection.cause);
}

Response sentence_rejection(std::string_view sentence) {
    return api::to_http_response(api::ApiError::make(api::ErrorCode::invalid_request, std::string(sentence), false));
}

Response sentence_rejection(std::string_view sentence, int status) {
    Response response = sentence_rejection(sentence);
    response.status = status;
    return response;
}

}  // namespace http
