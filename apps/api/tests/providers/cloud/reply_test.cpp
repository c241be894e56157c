#include "providers/cloud/reply.h"

#include "providers/cloud/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using api::ErrorCode;
using providers::cloud::ProviderReply;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t rfc_example_seconds = 784'111'777;
constexpr std::uint64_t now_ms = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

ProviderReply reply(long status, std::string body = "{}", std::map<std::string, std::string> headers = {}) {
    return ProviderReply{status, std::move(headers), std::move(body), false};
}

const std::string quota_message = "Provider quota is exhausted. Check its billing or daily allowance before retrying saved audio.";

TEST(ProviderReply, MapsEachStatusToOneError) {
    struct Case {
        long status;
        ErrorCode code;
        bool retryable;
        std::string message;
    };
    const std::string rejected = "Provider rejected the audio or transcription settings.";
    const std::string credential = "Provider rejected the server credential or its permissions.";
    const std::string timed_out = "Cloud transcription timed out. Retry the saved recording.";
    const std::string failed = "Cloud provider request failed.";
    const Case cases[] = {
        {400, ErrorCode::invalid_request, false, rejected},
        {413, ErrorCode::invalid_request, false, rejected},
        {415, ErrorCode::invalid_request, false, rejected},
        {422, ErrorCode::invalid_request, false, rejected},
        {401, ErrorCode::authentication_failed, false, credential},
        {403, ErrorCode::authentication_failed, false, credential},
        {404, ErrorCode::unsupported_capability, false, "Selected provider/model is not supported by this cloud adapter."},
        {408, ErrorCode::provider_timeout, true, timed_out},
        {504, ErrorCode::provider_timeout, true, timed_out},
        {429, ErrorCode::rate_limited, true, "Provider rate limit reached. Retry later."},
        {500, ErrorCode::provider_failed, true, failed},
        {503, ErrorCode::provider_failed, true, failed},
        {599, ErrorCode::provider_failed, true, failed},
        {302, ErrorCode::provider_failed, false, failed},
        {101, ErrorCode::provider_failed, false, failed},
        {409, ErrorCode::provider_failed, false, failed},
        {600, ErrorCode::provider_failed, false, failed},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::read_provider_reply(reply(c.status, "{}", {{"retry-after", "7"}}), now_ms);
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().code, c.code) << c.status;
        EXPECT_EQ(result.error().retryable, c.retryable) << c.status;
        EXPECT_EQ(result.error().message, c.message) << c.status;
        // Only a retryable error carries the delay.
        EXPECT_EQ(result.error().retry_after_ms, c.retryable ? std::optional<std::uint64_t>(7000) : std::nullopt) << c.status;
    }
}

TEST(ProviderReply, AnExhaustedQuotaIsNotRetriedAndAnOversizedBodyIsNotLookedAt) {
    struct Case {
        std::string name;
        std::string body;
        bool quota;
        bool too_large = false;
    };
    auto padded = [](std::string json, std::size_t size) {
        json.insert(1, "\"pad\":\"" + std::string(size - json.size() - 9, 'x') + "\",");
        return json;
    };
    const std::string at_code = R"({"error":{"code":"insufficient_quota"}})";
    const Case cases[] = {
        {"code", at_code, true},
        {"type", R"({"error":{"type":"billing_hard_limit_reached","code":"other"}})", true},
        {"first reason", R"({"error":{"errors":[{"reason":"dailyLimitExceeded"}]}})", true},
        {"quota_exceeded", R"({"error":{"code":"quota_exceeded"}})", true},
        {"daily_limit_exceeded", R"({"error":{"type":"daily_limit_exceeded"}})", true},
        {"second reason", R"({"error":{"errors":[{"reason":"x"},{"reason":"dailyLimitExceeded"}]}})", false},
        {"not a string", R"({"error":{"code":["insufficient_quota"]}})", false},
        {"another case", R"({"error":{"code":"Insufficient_quota"}})", false},
        {"error is a string", R"({"error":"insufficient_quota"})", false},
        {"not JSON", "insufficient_quota", false},
        {"exactly 16,384 bytes", padded(at_code, 16'384), true},
        {"20,000 bytes", padded(at_code, 20'000), false},
        {"cut off by the client", at_code, false, true},
    };
    for (const auto& c : cases) {
        if (c.name.starts_with("exactly")) {
            ASSERT_EQ(c.body.size(), 16'384u);
        }
        auto answer = reply(429, c.body, {{"retry-after", "7"}});
        answer.body_too_large = c.too_large;
        auto result = providers::cloud::read_provider_reply(answer, now_ms);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, ErrorCode::rate_limited) << c.name;
        EXPECT_EQ(result.error().retryable, !c.quota) << c.name;
        EXPECT_EQ(result.error().message == quota_message, c.quota) << c.name;
        EXPECT_EQ(result.error().retry_after_ms.has_value(), !c.quota) << c.name;
    }
}

TEST(ProviderReply, TakesTheRetryDelayOfAVisibleHeaderOnly) {
    struct Case {
        std::string name;
        std::string value;
        std::optional<std::uint64_t> delay;
    };
    const Case cases[] = {
        {"seconds", "7", 7'000},
        {"plus sign and white space", " +7\t", 7'000},
        {"zero", "0", 0},
        {"minus five", "-5", std::nullopt},
        {"a word", "soon", std::nullopt},
        {"a date 90 s ahead", "Tue, 14 Nov 2023 22:14:50 GMT", 90'000},
        {"a date in the past", "Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"a day is the longest", "86401", 86'400'000},
        {"25 digits", "1234567890123456789012345", 86'400'000},
        {"a non-ASCII byte", "7\xC2\xA0", std::nullopt},
        {"a control byte", "7\x01", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::read_provider_reply(reply(503, "", {{"retry-after", c.value}}), now_ms);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().retry_after_ms, c.delay) << c.name;
    }
}

TEST(RetryAfter, ReadsTheThreeDateFormsAndStaysASafeInteger) {
    struct Case {
        std::string text;
        std::uint64_t now;
        std::optional<std::uint64_t> delay;
    };
    const std::uint64_t before = static_cast<std::uint64_t>(rfc_example_seconds) * 1000 - 90'000;
    const std::uint64_t safe_max = 9'007'199'254'740'991;
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", before, 90'000},
        {"Sunday, 06-Nov-94 08:49:37 GMT", before, 90'000},
        {"Sun Nov  6 08:49:37 1994", before, 90'000},
        {"Sun, 06 Nov 1994 08:49:37 UTC", before, std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", before, std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", before, std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", before, std::nullopt},
        {"18446744073709551615", 0, 86'400'000},
        {"+", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"60", safe_max - 1'000, 1'000},
        {"60", safe_max + 5, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(providers::cloud::parse_retry_after(c.text, c.now), c.delay) << c.text;
    EXPECT_EQ(providers::cloud::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), rfc_example_seconds);
    EXPECT_EQ(providers::cloud::parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(providers::cloud::parse_http_date("Tue, 29 Feb 2000 12:00:00 GMT"), 951'825'600);
    EXPECT_EQ(providers::cloud::parse_http_date("Thu, 29 Feb 1900 12:00:00 GMT"), std::nullopt);
}

TEST(ProviderReply, ReadsASuccessBodyUpToItsLimit) {
    struct Case {
        std::string name;
        ProviderReply answer;
        bool accepted;
    };
    std::string limit_body = R"({"text":")" + std::string(4'000'000 - 11, 'a') + "\"}";
    std::string over_body = R"({"text":")" + std::string(4'000'001 - 11, 'a') + "\"}";
    ASSERT_EQ(limit_body.size(), 4'000'000u);
    ASSERT_EQ(over_body.size(), 4'000'001u);
    auto cut = reply(200, R"({"text":"a"})");
    cut.body_too_large = true;
    const Case cases[] = {
        {"JSON", reply(200, R"({"text":"hi"})"), true},
        {"201 with a JSON array", reply(201, "[1]"), true},
        {"exactly 4,000,000 bytes", reply(200, limit_body), true},
        {"4,000,001 bytes of valid JSON", reply(200, over_body), false},
        {"declared beyond the limit", reply(200, "{}", {{"content-length", "4000001"}}), false},
        {"declared at the limit", reply(200, "{}", {{"content-length", "4000000"}}), true},
        {"cut off by the client", cut, false},
        {"not JSON", reply(200, "text"), false},
        {"empty", reply(200, ""), false},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::read_provider_reply(c.answer, now_ms);
        ASSERT_EQ(result.has_value(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(result.error(), providers::cloud::malformed_reply()) << c.name;
        }
    }
}

TEST(ProviderReply, TransportFailuresAreRetryable) {
    auto timed_out = providers::cloud::transport_error(providers::cloud::TransportFailure::timed_out);
    EXPECT_EQ(timed_out, api::ApiError::make(ErrorCode::provider_timeout, "Cloud transcription timed out. Retry the saved recording.", true));
    auto failed = providers::cloud::transport_error(providers::cloud::TransportFailure::failed);
    EXPECT_EQ(failed, api::ApiError::make(ErrorCode::provider_failed, "Could not complete the cloud provider request.", true));
}

TEST(PlainText, TakesTheTextStringUnchanged) {
    struct Case {
        std::string json;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"({"text":" Hello. "})", " Hello. "},
        {R"({"text":""})", ""},
        {R"({"text":null})", std::nullopt},
        {R"({"text":5})", std::nullopt},
        {R"({"transcript":"x"})", std::nullopt},
        {R"(["text"])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::plain_text(nlohmann::json::parse(c.json));
        ASSERT_EQ(result.has_value(), c.text.has_value()) << c.json;
        if (c.text) {
            EXPECT_EQ(*result, *c.text) << c.json;
        }
    }
}

TEST(GeminiText, JoinsTheOneCandidatesTextParts) {
    const std::string declined = "Provider declined to transcribe this audio.";
    const std::string malformed = providers::cloud::malformed_reply().message;
    struct Case {
        std::string name;
        std::string json;
        std::string expected;  // the text, or the error message
        bool ok;
    };
    auto candidate = [](std::string reason, std::string parts) {
        return R"({"candidates":[{"finishReason":")" + reason + R"(","content":{"parts":)" + parts + "}}]}";
    };
    const Case cases[] = {
        {"thought then text", candidate("STOP", R"([{"thought":true,"text":"plan"},{"text":"Hello"}])"), "Hello", true},
        {"two parts joined", candidate("STOP", R"([{"text":"Hel"},{"text":"lo"}])"), "Hello", true},
        {"an empty text part", candidate("STOP", R"([{"text":""}])"), "", true},
        {"thought false is text", candidate("STOP", R"([{"thought":false,"text":"x"}])"), "x", true},
        {"only thoughts", candidate("STOP", R"([{"thought":true,"text":"plan"}])"), malformed, false},
        {"no parts", candidate("STOP", "[]"), malformed, false},
        {"parts not an array", candidate("STOP", "{}"), malformed, false},
        {"a part without text", candidate("STOP", R"([{"text":"a"},{"inlineData":{}}])"), malformed, false},
        {"truncated", candidate("MAX_TOKENS", R"([{"text":"a"}])"),
         "Provider truncated the transcript. Use a shorter decodable audio file.", false},
        {"safety", candidate("SAFETY", R"([{"text":"a"}])"), declined, false},
        {"spii", candidate("SPII", "[]"), declined, false},
        {"blocklist", candidate("BLOCKLIST", "[]"), declined, false},
        {"recitation", candidate("RECITATION", "[]"), declined, false},
        {"prohibited", candidate("PROHIBITED_CONTENT", "[]"), declined, false},
        {"unknown reason", candidate("OTHER", R"([{"text":"a"}])"), malformed, false},
        {"no reason", R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})", malformed, false},
        {"two candidates", R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"a"}]}},{"finishReason":"STOP","content":{"parts":[{"text":"b"}]}}]})",
         malformed, false},
        {"no candidates", R"({"candidates":[]})", malformed, false},
        {"blocked prompt with a good candidate",
         R"({"promptFeedback":{"blockReason":null},"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"a"}]}}]})",
         declined, false},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::gemini_text(nlohmann::json::parse(c.json));
        ASSERT_EQ(result.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *result : result.error().message, c.expected) << c.name;
        if (!c.ok && c.expected != malformed) {
            EXPECT_FALSE(result.error().retryable) << c.name;
        }
    }
}

}  // namespace
