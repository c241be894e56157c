#include "api_error_http.h"
#include "http/json_body.h"
#include "json_records/envelope.h"
#include "vocabulary/storage.h"

#include <algorithm>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vocabulary::storage {
namespace {

// These routes choose their statuses themselves and never advise a retry delay.
http::Response vocabulary_error(const api::ApiError& error, int status) {
    http::Response response = api::error_response(error);
    response.status = status;
    return response;
}

http::Response bad_request(std::string_view message, int status) {
    return vocabulary_error(api::ApiError::make(api::ErrorCode::invalid_request, std::string(message), false), status);
}

http::Response document_answer(VocabularyDocument document, const std::string& tag) {
    http::Response response = http::envelope_response(std::move(document));
    response.headers.set("etag", tag);
    return response;
}

// Visible ASCII and tab only.
bool usable_if_match(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

}  // namespace

rt::Task<http::Response> get_vocabulary(VocabularyHandle file, http::Request) {
    auto document = co_await read(std::move(file));
    if (!document) co_return vocabulary_error(document.error(), 500);
    const std::string tag = version_tag(*document);
    co_return document_answer(std::move(*document), tag);
}

rt::Task<http::Response> put_vocabulary(VocabularyHandle file, http::Request request) {
    // The body is received first; its failure is answered only after the header check.
    auto body = co_await http::collect(request.body, request.body_limit.bytes);
    const auto if_match = request.headers.get("if-match");
    if (if_match && !usable_if_match(*if_match)) co_return bad_request(invalid_if_match_message, 400);
    if (!body) {
        const int status = body.error().kind == http::BodyError::Kind::length_limit ? 413 : 400;
        co_return bad_request(bad_body_message, status);
    }
    auto envelope = json_records::read_request_body<json_records::Envelope<VocabularyDocument>>(*body);
    if (!envelope) co_return bad_request(bad_body_message, 400);
    if (auto valid = envelope->data.validate_identities(); !valid) co_return vocabulary_error(valid.error(), 422);

    std::optional<std::string> expected;
    if (if_match) expected.emplace(*if_match);
    auto replaced = co_await replace(std::move(file), std::move(envelope->data), std::move(expected));
    if (!replaced) co_return vocabulary_error(replaced.error(), 500);
    if (std::holds_alternative<Changed>(*replaced))
        co_return vocabulary_error(
            api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(changed_message), false), 412);
    auto& saved = std::get<Saved>(*replaced);
    co_return document_answer(std::move(saved.document), saved.tag);
}

http::RouteTable router(VocabularyHandle file) {
    http::RouteTable table;
    table.get("/api/v1/vocabulary", [file](http::Request request) { return get_vocabulary(file, std::move(request)); });
    table.put("/api/v1/vocabulary", [file](http::Request request) { return put_vocabulary(file, std::move(request)); });
    // Set after both routes, so the limit covers exactly them.
    table.with_body_limit(http::BodyLimit::of(body_limit_bytes));
    return table;
}

}  // namespace vocabulary::storage
