#include "http/json_body.h"

#include "http/test_client.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frame_support.h"

namespace {

using frame_test::StartProbe;

using http::Method;
using http::Request;
using http::Response;

enum class Style { standard, sentence, vocabulary, unprocessable };

constexpr std::string_view transcription_sentence = "Expected a version-one transcription request.";
constexpr std::string_view vocabulary_sentence =
    "Expected a v1 vocabulary JSON envelope within the 256 KiB request limit.";
constexpr std::string_view request_sentence = "Expected a version-one request.";

// One test route per way of answering a refused body, as the API's routes answer them.
rt::Task<Response> start_probe(Style style, Request request) {
    auto payload = co_await http::read_json_body<StartProbe>(request);
    if (payload) co_return Response::text(200, payload->acknowledge_paid ? "acknowledged" : "not acknowledged");
    const auto& rejection = payload.error();
    switch (style) {
        case Style::standard: co_return http::standard_rejection(rejection);
        case Style::sentence: co_return http::sentence_rejection(transcription_sentence);
        case Style::vocabulary:
            co_return http::sentence_rejection(vocabulary_sentence,
                                               rejection.kind == http::RejectionKind::length_limit ? 413 : 400);
        case Style::unprocessable: co_return http::sentence_rejection(request_sentence, 422);
    }
    co_return Response::with_status(500);
}

http::Handler probe(Style style) {
    return [style](Request request) { return start_probe(style, std::move(request)); };
}

class JsonBodyTest : public ::testing::Test {
protected:
    JsonBodyTest() {
        http::RouteTable table(http::BodyLimit::of(128));
        table.post("/standard", probe(Style::standard));
        table.post("/sentence", probe(Style::sentence));
        table.put("/vocabulary", probe(Style::vocabulary));
        table.post("/unprocessable", probe(Style::unprocessable));
        client_.emplace(http::Router::build(std::move(table), http::static_fallback(), {}), runtime_.executor());
    }

    http::ClientResponse send(std::string_view target, std::optional<std::string_view> content_type, std::string body) {
        const Method method = target == "/vocabulary" ? Method::put : Method::post;
        http::Headers headers;
        if (content_type) headers.set("content-type", std::string(*content_type));
        return client_->call(method, target, std::move(headers), std::move(body));
    }

    rt::Runtime runtime_{2};
    std::optional<http::TestClient> client_;
};

constexpr std::string_view json = "application/json";
const std::string valid = R"({"api_version":"1","data":{"acknowledge_paid":true}})";

struct BodyCase {
    std::string_view name;
    std::optional<std::string_view> content_type;
    std::string body;
    http::RejectionKind kind;
    int standard_status;
    std::string_view standard_text;
};

const BodyCase refused_bodies[] = {
    {"malformed JSON", json, R"({"api_version":"1","data":)", http::RejectionKind::syntax_error, 400,
     "Failed to parse the request body as JSON: data: EOF while parsing a value at line 1 column 26"},
    {"api_version \"2\"", json, R"({"api_version":"2","data":{"acknowledge_paid":true}})",
     http::RejectionKind::data_error, 422,
     "Failed to deserialize the JSON body into the target type: api_version: unknown variant `2`, expected `1` at "
     "line 1 column 18"},
    {"api_version as a number", json, R"({"api_version":1,"data":{"acknowledge_paid":true}})",
     http::RejectionKind::syntax_error, 400,
     "Failed to parse the request body as JSON: api_version: expected value at line 1 column 16"},
    {"only api_version", json, R"({"api_version":"1"})", http::RejectionKind::data_error, 422,
     "Failed to deserialize the JSON body into the target type: missing field `data` at line 1 column 19"},
    {"undeclared key in data", json, R"({"api_version":"1","data":{"acknowledge_paid":true,"extra":1}})",
     http::RejectionKind::data_error, 422,
     "Failed to deserialize the JSON body into the target type: data.extra: unknown field `extra`, expected "
     "`acknowledge_paid` at line 1 column 58"},
    {"undeclared key beside data", json, R"({"api_version":"1","data":{"acknowledge_paid":true},"x":1})",
     http::RejectionKind::data_error, 422,
     "Failed to deserialize the JSON body into the target type: x: unknown field `x`, expected `api_version` or "
     "`data` at line 1 column 55"},
    {"trailing characters", json, valid + " x", http::RejectionKind::syntax_error, 400,
     "Failed to parse the request body as JSON: trailing characters at line 1 column 54"},
    {"a second envelope", json, valid + valid, http::RejectionKind::syntax_error, 400,
     "Failed to parse the request body as JSON: trailing characters at line 1 column 53"},
    {"empty body", json, "", http::RejectionKind::syntax_error, 400,
     "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
    {"text/plain", "text/plain", valid, http::RejectionKind::content_type, 415,
     "Expected request with `Content-Type: application/json`"},
    {"no content type", std::nullopt, valid, http::RejectionKind::content_type, 415,
     "Expected request with `Content-Type: application/json`"},
    {"over the route's limit", json, valid + std::string(128 - valid.size() + 1, ' '),
     http::RejectionKind::length_limit, 413, "Failed to buffer the request body: length limit exceeded"},
};

TEST_F(JsonBodyTest, accepted_bodies_reach_the_handler_on_every_style) {
    const std::string accepted[] = {
        valid,
        R"({"data":{"acknowledge_paid":true},"api_version":"1"})",
        R"(["1",{"acknowledge_paid":true}])",
        R"({"api_version":{"1":null},"data":[true]})",
        valid + " \t\r\n",
        valid + std::string(128 - valid.size(), ' '),  // exactly at the route's limit
    };
    for (const auto& body : accepted)
        for (std::string_view target : {"/standard", "/sentence", "/vocabulary", "/unprocessable"}) {
            auto answer = send(target, "application/json; charset=utf-8", body);
            EXPECT_EQ(answer.status, 200) << target << " " << body << ": " << answer.body;
            EXPECT_EQ(answer.body, "acknowledged");
        }
}

TEST_F(JsonBodyTest, the_standard_style_answers_plain_text_naming_the_cause) {
    for (const auto& c : refused_bodies) {
        auto answer = send("/standard", c.content_type, c.body);
        EXPECT_EQ(answer.status, c.standard_status) << c.name;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(answer.body, c.standard_text) << c.name;
    }
}

TEST_F(JsonBodyTest, sentence_styles_answer_the_route_sentence_whatever_the_cause) {
    const auto envelope = [](std::string_view sentence) {
        return R"({"api_version":"1","error":{"code":"invalid_request","message":")" + std::string(sentence) +
               R"(","retryable":false}})";
    };
    for (const auto& c : refused_bodies) {
        struct Expect {
            std::string_view target;
            int status;
            std::string body;
        };
        const Expect expects[] = {
            {"/sentence", 400, envelope(transcription_sentence)},
            {"/vocabulary", c.kind == http::RejectionKind::length_limit ? 413 : 400, envelope(vocabulary_sentence)},
            {"/unprocessable", 422, envelope(request_sentence)},
        };
        for (const auto& e : expects) {
            auto answer = send(e.target, c.content_type, c.body);
            EXPECT_EQ(answer.status, e.status) << e.target << " " << c.name;
            EXPECT_EQ(answer.header("content-type"), "application/json") << e.target << " " << c.name;
            EXPECT_EQ(answer.header("retry-after"), "") << e.target << " " << c.name;
            EXPECT_EQ(answer.body, e.body) << e.target << " " << c.name;
        }
    }
}

TEST_F(JsonBodyTest, a_body_that_breaks_off_is_a_body_failure) {
    auto request = http::request_for(Method::post, "/standard");
    request.headers.set("content-type", "application/json");
    auto [writer, body] = http::body_pipe();
    request.body = std::move(body);
    writer.write(R"({"api_version":)");
    writer.fail("stream broke");
    auto answer = client_->send(std::move(request));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: stream broke");
}

TEST(JsonContentType, application_json_and_json_suffixes_in_any_case) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; charset=utf-8", true},
        {std::nullopt, false},
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/x-json", false},
        {"application/jsonx", false},
        {"application/+json", false},
        {"application/ json", false},
        {"application/json; charset", false},
        {"application/json\x01", false},
        {"application/json; charset=\xc3\xa9", false},
        {"json", false},
    };
    for (const auto& [value, accepted] : cases) {
        http::Headers headers;
        if (value) headers.set("Content-Type", std::string(*value));
        EXPECT_EQ(http::is_json_content_type(headers), accepted) << (value ? *value : "(none)");
    }
}

TEST(Answers, envelope_and_value_answers_are_compact_json) {
    auto enveloped = http::envelope_response(StartProbe{true});
    EXPECT_EQ(enveloped.status, 200);
    EXPECT_EQ(enveloped.headers.get("content-type"), "application/json");
    EXPECT_EQ(*enveloped.body.buffered(), R"({"api_version":"1","data":{"acknowledge_paid":true}})");

    auto value = http::value_response(nlohmann::json{{"z", 1}, {"a", nlohmann::json::array()}, {"B", nullptr}});
    EXPECT_EQ(value.headers.get("content-type"), "application/json");
    EXPECT_EQ(*value.body.buffered(), R"({"B":null,"a":[],"z":1})");
}

}  // namespace
