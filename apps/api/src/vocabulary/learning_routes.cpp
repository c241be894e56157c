// The routes of the learned vocabulary: GET and PUT /api/v1/vocabulary/learning, and the
// suggestion and decision routes. Failures answer 422 (invalid_request), 409
// (idempotency_conflict) or 500, never with `retry-after`.
#include "api_error_http.h"
#include "http/json_body.h"
#include "runtime/runtime.h"
#include "vocabulary/learning.h"
#include "vocabulary/unicode.h"

#include <algorithm>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vocabulary::learning {
namespace {

http::Response learning_error(const api::ApiError& error) {
    http::Response response = api::error_response(error);
    response.status = error.code == api::ErrorCode::invalid_request          ? 422
                      : error.code == api::ErrorCode::idempotency_conflict ? 409
                                                                             : 500;
    return response;
}

http::Response refused(std::string_view message) {
    return learning_error(api::ApiError::make(api::ErrorCode::invalid_request, std::string(message), false));
}

template <class T>
rt::Task<std::optional<T>> read_body(http::Request& request) {
    auto body = co_await http::read_json_body<T>(request);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

// The comparison tables are large: at most two are filled at once.
rt::Semaphore& comparison_slots() {
    static rt::Semaphore slots(concurrent_comparisons);
    return slots;
}

bool usable_term(std::string_view text) {
    if (text.size() > 200 || unicode::trim_white_space(text).empty()) return false;
    for (std::size_t at = 0; at < text.size();) {
        const auto ch = unicode::next_char(text, at);
        if ((ch.code >= 0 && ch.code <= 0x1F) || (ch.code >= 0x7F && ch.code <= 0x9F)) return false;
        at = ch.end;
    }
    return true;
}

// Load, change, validate, save, all under the lock; the document as saved.
template <class Change>
rt::Task<api::Result<Learning>> change_document(LearningFile& file, Change change) {
    auto guard = co_await file.lock.lock();
    auto document = co_await load(file);
    if (!document) co_return base::fail(std::move(document.error()));
    change(*document);
    if (auto valid = validate(*document); !valid) co_return base::fail(std::move(valid.error()));
    if (auto saved = co_await save(file, *document); !saved) co_return base::fail(std::move(saved.error()));
    co_return std::move(*document);
}

http::Response answer(api::Result<Learning> document) {
    if (!document) return learning_error(document.error());
    return http::envelope_response(std::move(*document));
}

}  // namespace

rt::Task<http::Response> get_learning(LearningHandle file, http::Request) {
    co_return answer(co_await read_learning(std::move(file)));
}

rt::Task<http::Response> put_learning(LearningHandle file, http::Request request) {
    auto pairs = co_await read_body<Pairs>(request);
    if (!pairs) co_return refused(bad_body_message);
    auto replace = [list = std::move(pairs->mishearings)](Learning& document) mutable {
        document.mishearings = std::move(list);
    };
    co_return answer(co_await change_document(*file, std::move(replace)));
}

rt::Task<http::Response> suggest(LearningHandle file, storage::VocabularyHandle vocabulary, http::Request request) {
    auto body = co_await read_body<SuggestRequest>(request);
    if (!body) co_return refused(bad_body_message);
    if (body->heard.size() > max_compared_bytes || body->corrected.size() > max_compared_bytes)
        co_return refused(too_long_message);
    auto learned = co_await read_learning(std::move(file));
    if (!learned) co_return learning_error(learned.error());
    auto document = co_await storage::read(std::move(vocabulary));
    if (!document) co_return learning_error(document.error());
    std::vector<std::string> hints;
    hints.reserve(document->hints.size());
    for (const auto& hint : document->hints) hints.push_back(hint.text);

    auto slot = co_await comparison_slots().acquire();
    auto compare = [&body, &hints, &learned] {
        return find_candidates(body->heard, body->corrected, hints, *learned);
    };
    std::vector<Suggestion> found;
    try {
        found = co_await rt::blocking(std::move(compare));
    } catch (...) {
        co_return learning_error(api::ApiError::make(api::ErrorCode::storage_failed, "The texts could not be compared.", true));
    }
    co_return http::envelope_response(std::move(found));
}

rt::Task<http::Response> decide(LearningHandle file, storage::VocabularyHandle vocabulary, http::Request request) {
    auto decision = co_await read_body<Decision>(request);
    if (!decision) co_return refused(bad_body_message);
    const std::string key = suggestion_key(decision->suggestion);

    if (!decision->accept) {
        auto decline = [key](Learning& document) {
            if (std::find(document.declined.begin(), document.declined.end(), key) != document.declined.end()) return;
            if (document.declined.size() >= max_declined) document.declined.erase(document.declined.begin());
            document.declined.push_back(key);
        };
        co_return answer(co_await change_document(*file, std::move(decline)));
    }
    if (const auto* term = std::get_if<TermSuggestion>(&decision->suggestion)) {
        if (!usable_term(term->text)) co_return refused(bad_term_message);
        if (auto added = co_await add_term(std::move(vocabulary), term->text); !added)
            co_return learning_error(added.error());
        co_return answer(co_await read_learning(std::move(file)));
    }
    const auto& pair = std::get<MishearingSuggestion>(decision->suggestion);
    auto learn = [key, pair](Learning& document) {
        remove_text(document.declined, key);
        const bool known = std::any_of(document.mishearings.begin(), document.mishearings.end(), [&](const Mishearing& m) {
            return suggestion_key(MishearingSuggestion{m.heard, m.meant}) == key;
        });
        if (!known) document.mishearings.push_back({pair.heard, pair.meant, std::nullopt});
    };
    co_return answer(co_await change_document(*file, std::move(learn)));
}

http::RouteTable router(LearningHandle file, storage::VocabularyHandle vocabulary) {
    http::RouteTable table;
    table.get("/api/v1/vocabulary/learning", [file](http::Request request) { return get_learning(file, std::move(request)); });
    table.put("/api/v1/vocabulary/learning", [file](http::Request request) { return put_learning(file, std::move(request)); });
    table.post("/api/v1/vocabulary/suggestions", [file, vocabulary](http::Request request) {
        return suggest(file, vocabulary, std::move(request));
    });
    table.post("/api/v1/vocabulary/suggestions/decision", [file, vocabulary](http::Request request) {
        return decide(file, vocabulary, std::move(request));
    });
    table.with_body_limit(http::BodyLimit::of(body_limit_bytes));
    return table;
}

}  // namespace vocabulary::learning
