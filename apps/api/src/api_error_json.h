#pragma once
// The JSON form of ApiError and ErrorCode, shared by error answers and the stored records that
// hold an error: `code`, `message`, `retryable`, and `retry_after_ms` only when a delay is set.
#include "api_error.h"
#include "json_records/descriptor.h"

namespace json_records {

template <>
inline constexpr auto enum_words<api::ErrorCode> = EnumWords<api::error_code_words.size()>{"ErrorCode", api::error_code_words};

template <>
inline constexpr auto record_fields<api::ApiError> = record<api::ApiError>(
    "ApiError", field("code", &api::ApiError::code), field("message", &api::ApiError::message),
    field("retryable", &api::ApiError::retryable),
    // May be left off the end of the array form too; never written as null.
    defaulted("retry_after_ms", &api::ApiError::retry_after_ms).omit_none());

}  // namespace json_records
