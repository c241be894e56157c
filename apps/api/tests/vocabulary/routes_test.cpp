// GET and PUT /api/v1/vocabulary through the API's real router: the document with its `etag`,
// conditional saves with If-Match, and the status of every refusal.
#include "vocabulary/storage.h"

#include "api_error_json.h"
#include "http/test_client.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "lib/router.h"
#include "vocabulary_support.h"

#include <gtest/gtest.h>

namespace vocabulary_test {
namespace {

using http::Method;
namespace storage = vocabulary::storage;
using vocabulary::VocabularyDocument;

std::string envelope_of(const VocabularyDocument& document) {
    return json_records::to_compact(json_records::Envelope<VocabularyDocument>{json_records::ApiVersion::v1, document});
}

std::string error_body(api::ErrorCode code, std::string_view message, bool retryable) {
    return json_records::to_compact(json_records::ErrorEnvelope<api::ApiError>{
        json_records::ApiVersion::v1, api::ApiError::make(code, std::string(message), retryable)});
}

VocabularyDocument hints(std::initializer_list<std::string> texts) {
    VocabularyDocument document;
    for (const auto& text : texts) document.hints.push_back({std::nullopt, text, true});
    return document;
}

class VocabularyRoutesTest : public VocabularyStoreTest {
protected:
    http::TestClient& client() {
        if (!client_) {
            lib::ModuleRouters modules;
            modules.vocabulary = storage::router(file());
            lib::RouterServices services;
            services.env = &env_;
            client_.emplace(lib::api_router(runtime_.executor(), std::move(modules), services), runtime_.executor());
        }
        return *client_;
    }
    http::ClientResponse get() { return client().get("/api/v1/vocabulary"); }
    http::ClientResponse put(std::string body, std::optional<std::string> if_match = std::nullopt) {
        http::Headers headers;
        headers.set("content-type", "application/json");
        if (if_match) headers.set("if-match", *if_match);
        return client().call(Method::put, "/api/v1/vocabulary", headers, std::move(body));
    }
    VocabularyDocument document_of(const http::ClientResponse& answer) {
        auto read = json_records::read_bytes<json_records::Envelope<VocabularyDocument>>(answer.body);
        EXPECT_TRUE(read) << answer.body;
        return read ? read->data : VocabularyDocument{};
    }

    limits::setting::MapEnvironment env_;
    std::optional<http::TestClient> client_;
};

TEST_F(VocabularyRoutesTest, a_fresh_installation_answers_the_empty_document_and_its_tag) {
    const auto answer = get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"api_version":"1","data":)" + std::string(empty_document_json) + "}");
    EXPECT_EQ(answer.header("etag"), empty_document_tag);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_FALSE(std::filesystem::exists(path().parent_path()));
}

TEST_F(VocabularyRoutesTest, a_save_with_the_last_tag_succeeds_and_a_stale_tag_changes_nothing) {
    const auto loaded = get();
    const std::string first_tag = loaded.header("etag");

    const auto saved = put(envelope_of(hints({"Kubernetes", "kubectl"})), first_tag);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const auto document = document_of(saved);
    ASSERT_EQ(document.hints.size(), 2u);
    for (const auto& hint : document.hints) EXPECT_TRUE(hint.id);
    EXPECT_EQ(saved.header("etag"), storage::version_tag(document));
    EXPECT_NE(saved.header("etag"), first_tag);
    EXPECT_EQ(file_content(path()), json_records::to_compact(document));

    // The next GET hands out the same document under the same tag.
    const auto again = get();
    EXPECT_EQ(again.body, saved.body);
    EXPECT_EQ(again.header("etag"), saved.header("etag"));

    const auto stored = file_content(path());
    const auto stale = put(envelope_of(hints({"other"})), first_tag);
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.body, error_body(api::ErrorCode::idempotency_conflict,
                                     "The dictionary changed since it was loaded; nothing was saved.", false));
    EXPECT_EQ(stale.header("etag"), "");
    EXPECT_EQ(file_content(path()), stored);

    const auto overwrite = put(envelope_of(hints({"other"})));
    ASSERT_EQ(overwrite.status, 200) << overwrite.body;
    EXPECT_EQ(document_of(overwrite).hints[0].text, "other");
}

TEST_F(VocabularyRoutesTest, every_refusal_has_its_status_and_sentence_and_no_retry_delay) {
    const std::string tag = get().header("etag");
    const std::string bad_body = "Expected a v1 vocabulary JSON envelope within the 256 KiB request limit.";
    const std::string valid = envelope_of(hints({"a"}));
    // JSON white space after the envelope counts toward the limit but is no fault in itself.
    auto padded = [&valid](std::size_t size) {
        std::string body = valid;
        while (body.size() < size) body += " \t\r\n"[body.size() % 4];
        return body;
    };
    const std::string oversized = padded(262'145), largest = padded(262'144);
    VocabularyDocument doubled = hints({"a", "b"});
    doubled.hints[0].id = doubled.hints[1].id = base::Uuid::random_v4();
    VocabularyDocument too_many;
    too_many.hints.assign(201, {std::nullopt, "h", true});

    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> if_match;
        int status;
        std::string answer;  // the whole body of a refusal; empty for success
    };
    const auto invalid = [](std::string_view message) { return error_body(api::ErrorCode::invalid_request, message, false); };
    const std::vector<Case> cases = {
        {"non-ASCII If-Match wins over an oversized body", oversized, "\"v1-\xc3\xa9\"", 400,
         invalid("Invalid If-Match header.")},
        {"control character in If-Match", valid, "\"v1\x01\"", 400, invalid("Invalid If-Match header.")},
        {"body of 262145 bytes", oversized, std::nullopt, 413, invalid(bad_body)},
        {"malformed JSON", R"({"api_version":"1","data":)", std::nullopt, 400, invalid(bad_body)},
        {"empty body", "", std::nullopt, 400, invalid(bad_body)},
        {"other api_version", R"({"api_version":"2","data":)" + std::string(empty_document_json) + "}", std::nullopt, 400,
         invalid(bad_body)},
        {"characters after the JSON", valid + " x", std::nullopt, 400, invalid(bad_body)},
        {"plain form as data", R"({"api_version":"1","data":{"hints":["a"],"corrections":[],"snippets":[]}})",
         std::nullopt, 400, invalid(bad_body)},
        {"201 hints", envelope_of(too_many), std::nullopt, 422, invalid(vocabulary::limits_message)},
        {"one identity twice", envelope_of(doubled), std::nullopt, 422, invalid(vocabulary::identity_message)},
        {"tag without its quotes", valid, tag.substr(1, tag.size() - 2), 412,
         error_body(api::ErrorCode::idempotency_conflict, storage::changed_message, false)},
        {"weak tag", valid, "W/" + tag, 412, error_body(api::ErrorCode::idempotency_conflict, storage::changed_message, false)},
        {"wildcard", valid, "*", 412, error_body(api::ErrorCode::idempotency_conflict, storage::changed_message, false)},
        {"body of 262144 bytes with white space after the JSON", largest, tag, 200, ""},
    };
    for (const auto& c : cases) {
        const auto answer = put(c.body, c.if_match);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_FALSE(answer.headers.contains("retry-after")) << c.name;
        if (!c.answer.empty()) { EXPECT_EQ(answer.body, c.answer) << c.name; }
    }
}

TEST_F(VocabularyRoutesTest, store_failures_answer_500_without_retry_delay) {
    std::filesystem::create_directories(path());  // a folder where the file belongs
    const auto unavailable = error_body(api::ErrorCode::storage_failed, vocabulary::storage_unavailable_message, true);
    const auto read = get();
    EXPECT_EQ(read.status, 500);
    EXPECT_EQ(read.body, unavailable);
    EXPECT_FALSE(read.headers.contains("retry-after"));
    const auto conditional = put(envelope_of(hints({"a"})), std::string(empty_document_tag));
    EXPECT_EQ(conditional.status, 500);
    EXPECT_EQ(conditional.body, unavailable);
    EXPECT_FALSE(conditional.headers.contains("retry-after"));
}

TEST_F(VocabularyRoutesTest, a_corrupt_file_is_set_aside_and_the_page_can_save_again) {
    plant(R"({"hints":[{"text":"no switch"}],"corrections":[],"snippets":[]})");
    testing::internal::CaptureStderr();
    const auto loaded = get();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    EXPECT_EQ(loaded.header("etag"), empty_document_tag);
    auto aside = path();
    aside += ".corrupt";
    EXPECT_TRUE(std::filesystem::exists(aside));

    const auto saved = put(envelope_of(hints({"Kubernetes"})), loaded.header("etag"));
    EXPECT_EQ(saved.status, 200) << saved.body;
}

}  // namespace
}  // namespace vocabulary_test
