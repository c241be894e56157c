#include "http/json_body.h"

#include "api_error_http.h"
#include "http/text.h"
#include "json_records/value_tree.h"

namespace http {
namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_tchar(c)) return false;
    return true;
}

bool is_quoted_string(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\') {
            if (++i + 1 >= text.size()) return false;
        } else if (text[i] == '"') {
            return false;
        }
    }
    return true;
}

// Splits at ";" outside quoted strings.
std::vector<std::string_view> split_params(std::string_view text) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (quoted && text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && text[i] == ';') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(text.substr(start));
    return out;
}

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
    const auto parts = split_params(*value);
    const std::string_view media = trim(parts.front());
    const auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = media.substr(0, slash), subtype = media.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view param = trim(parts[i]);
        if (param.empty() && i + 1 == parts.size()) break;  // a lone trailing ";"
        const auto equals = param.find('=');
        if (equals == std::string_view::npos || !is_token(param.substr(0, equals))) return false;
        const std::string_view param_value = param.substr(equals + 1);
        if (!is_token(param_value) && !is_quoted_string(param_value)) return false;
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
