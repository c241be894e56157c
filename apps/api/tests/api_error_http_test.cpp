#include "api_error_http.h"

#include "http/test_client.h"
#include "limits/http.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

namespace {

using api::ApiError;
using api::ErrorCode;

std::string body_of(http::Response& response) {
    const std::string* bytes = response.body.buffered();
    return bytes ? *bytes : std::string();
}

TEST(ErrorStatus, every_code_has_its_status) {
    const std::pair<ErrorCode, int> cases[] = {
        {ErrorCode::not_implemented, 501},      {ErrorCode::provider_unavailable, 503},
        {ErrorCode::invalid_request, 400},      {ErrorCode::recording_not_found, 404},
        {ErrorCode::audio_not_saved, 409},      {ErrorCode::idempotency_conflict, 409},
        {ErrorCode::authentication_failed, 503}, {ErrorCode::rate_limited, 429},
        {ErrorCode::provider_timeout, 503},     {ErrorCode::provider_failed, 503},
        {ErrorCode::invalid_provider_response, 503}, {ErrorCode::storage_failed, 503},
        {ErrorCode::unsupported_capability, 422}, {ErrorCode::interrupted, 400},
        {ErrorCode::storage_full, 507},
    };
    static_assert(std::size(cases) == api::error_code_words.size());
    for (const auto& [code, status] : cases) {
        EXPECT_EQ(api::http_status(code), status) << api::to_word(code);
        EXPECT_EQ(api::to_http_response(ApiError::make(code, "x.", false)).status, status) << api::to_word(code);
    }
}

TEST(RetryAfter, is_the_delay_rounded_up_to_whole_seconds_or_thirty) {
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
        {std::nullopt, 30},
        {0, 0},
        {1, 1},
        {999, 1},
        {1000, 1},
        {1001, 2},
        {1500, 2},
        {30'000, 30},
        {UINT64_MAX - 1000, 18'446'744'073'709'551},  // the sum just fits
        {UINT64_MAX - 998, 18'446'744'073'709'551},   // the sum saturates
        {UINT64_MAX, 18'446'744'073'709'551},
    };
    for (const auto& [ms, seconds] : cases) {
        EXPECT_EQ(api::retry_after_seconds(ms), seconds) << (ms ? std::to_string(*ms) : "none");
        ApiError error = ApiError::make(ErrorCode::provider_failed, "x.", true);
        error.retry_after_ms = ms;
        EXPECT_EQ(api::to_http_response(error).headers.get("retry-after"), std::to_string(seconds));
    }
}

TEST(ErrorAnswer, carries_the_error_envelope_and_retry_after_only_when_retryable) {
    ApiError delayed_but_final = ApiError::make(ErrorCode::idempotency_conflict, "Changed.", false);
    delayed_but_final.retry_after_ms = 5000;
    ApiError delayed = ApiError::make(ErrorCode::rate_limited, "Busy.", true);
    delayed.retry_after_ms = 1500;
    struct Case {
        ApiError error;
        int status;
        std::optional<std::string_view> retry_after;
        std::string_view body;
    };
    const Case cases[] = {
        {limits::http::slots_full_error(), 429, "30",
         R"({"api_version":"1","error":{"code":"rate_limited","message":"Request slots are full; retry later.","retryable":true}})"},
        {delayed, 429, "2",
         R"({"api_version":"1","error":{"code":"rate_limited","message":"Busy.","retryable":true,"retry_after_ms":1500}})"},
        {delayed_but_final, 409, std::nullopt,
         R"({"api_version":"1","error":{"code":"idempotency_conflict","message":"Changed.","retryable":false,"retry_after_ms":5000}})"},
        {ApiError::make(ErrorCode::storage_full,
                        "Storage is full. Delete saved audio or history to free space, then retry. Saved audio is kept.",
                        true),
         507, "30",
         R"({"api_version":"1","error":{"code":"storage_full","message":"Storage is full. Delete saved audio or history to free space, then retry. Saved audio is kept.","retryable":true}})"},
        {api::provider_unavailable("Unknown local text model."), 503, "30",
         R"({"api_version":"1","error":{"code":"provider_unavailable","message":"Unknown local text model.","retryable":true}})"},
        {limits::http::upload_stalled_error(), 503, "30",
         R"({"api_version":"1","error":{"code":"provider_timeout","message":"Upload stopped making progress; retry from retained client audio.","retryable":true}})"},
        {ApiError::make(ErrorCode::invalid_request, "Say \"hi\"\\\t\x01.", false), 400, std::nullopt,
         R"({"api_version":"1","error":{"code":"invalid_request","message":"Say \"hi\"\\\t\u0001.","retryable":false}})"},
    };
    for (const auto& c : cases) {
        auto response = api::to_http_response(c.error);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(response.headers.get("retry-after"), c.retry_after) << c.body;
        EXPECT_EQ(response.headers.get("content-type"), "application/json");
        EXPECT_EQ(body_of(response), c.body);
    }
}

TEST(ErrorAnswer, the_bare_error_response_leaves_status_and_retry_after_to_the_caller) {
    auto response = api::error_response(api::rate_limited("Busy."));
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.headers.contains("retry-after"));
    EXPECT_EQ(body_of(response), R"({"api_version":"1","error":{"code":"rate_limited","message":"Busy.","retryable":true}})");
}

}  // namespace
