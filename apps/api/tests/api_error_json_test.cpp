#include "api_error_json.h"

#include "json_records/records.h"
#include "json_records/value_tree.h"

#include <gtest/gtest.h>

namespace {

using api::ApiError;
using api::ErrorCode;

TEST(ApiErrorJson, leaves_out_an_unset_delay_and_writes_a_set_one_last) {
    ApiError error = ApiError::make(ErrorCode::storage_full, "Full.", true);
    EXPECT_EQ(json_records::to_compact(error), R"({"code":"storage_full","message":"Full.","retryable":true})");
    EXPECT_EQ(json_records::value_to_compact(json_records::to_value(error)),
              R"({"code":"storage_full","message":"Full.","retryable":true})");
    error.retry_after_ms = 1500;
    EXPECT_EQ(json_records::to_compact(error),
              R"({"code":"storage_full","message":"Full.","retryable":true,"retry_after_ms":1500})");
}

TEST(ApiErrorJson, every_code_reads_back_from_its_word) {
    for (std::size_t i = 0; i < api::error_code_words.size(); ++i) {
        const auto code = static_cast<ErrorCode>(i);
        ApiError error = ApiError::make(code, "m.", false);
        auto back = json_records::read_text<ApiError>(json_records::to_compact(error));
        ASSERT_TRUE(back) << api::to_word(code);
        EXPECT_EQ(*back, error);
    }
}

TEST(ApiErrorJson, reading_follows_the_record_rules) {
    ApiError plain = ApiError::make(ErrorCode::storage_full, "m.", false);
    ApiError zero = plain;
    zero.retry_after_ms = 0;
    struct Case {
        std::string_view text;
        std::optional<ApiError> expected;
        std::string_view error;  // the start of the reading error when refused
    };
    const Case cases[] = {
        {R"({"code":"storage_full","message":"m.","retryable":false})", plain, ""},
        {R"({"retry_after_ms":null,"retryable":false,"message":"m.","code":"storage_full"})", plain, ""},
        {R"({"code":"storage_full","message":"m.","retryable":false,"retry_after_ms":0})", zero, ""},
        {R"({"code":{"storage_full":null},"message":"m.","retryable":false})", plain, ""},
        {R"(["storage_full","m.",false])", plain, ""},
        {R"(["storage_full","m.",false,null])", plain, ""},
        {R"(["storage_full","m."])", std::nullopt, "invalid length 2, expected struct ApiError with 4 elements"},
        {R"({"code":"Storage_full","message":"m.","retryable":false})", std::nullopt, "unknown variant `Storage_full`"},
        {R"({"code":"storage-full","message":"m.","retryable":false})", std::nullopt, "unknown variant `storage-full`"},
        {R"({"code":"storage_full","message":"m.","retryable":false,"details":1})", std::nullopt,
         "unknown field `details`, expected one of `code`, `message`, `retryable`, `retry_after_ms`"},
        {R"({"code":"storage_full","message":"m.","retryable":false,"retry_after_ms":null,"retry_after_ms":1})",
         std::nullopt, "duplicate field `retry_after_ms`"},
        {R"({"code":"storage_full","message":"m.","retryable":"true"})", std::nullopt, "invalid type: string \"true\""},
        {R"({"code":"storage_full","message":"m.","retryable":false,"retry_after_ms":-1})", std::nullopt,
         "invalid value: integer `-1`"},
        {R"({"code":"storage_full","message":"m.","retryable":false,"retry_after_ms":1.5})", std::nullopt,
         "invalid type: floating point `1.5`"},
        {R"({})", std::nullopt, "missing field `code`"},
        {R"("storage_full")", std::nullopt, "invalid type: string \"storage_full\", expected struct ApiError"},
    };
    for (const auto& c : cases) {
        auto read = json_records::read_text<ApiError>(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << c.text << ": " << json_records::full_message(read.error());
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().message.rfind(c.error, 0), 0u) << c.text << " gave " << read.error().message;
        }
    }
}

}  // namespace
