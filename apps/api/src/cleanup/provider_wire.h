#pragma once
// What a text-model request puts on the wire and how the answer is read: the four providers'
// bodies and addresses, the status table, the `retry-after` reading and the answer extraction.
// Pure functions, so the tables are tested without a network.
#include "api_error.h"
#include "cleanup/custom.h"
#include "providers/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cleanup::provider {

// The level as the provider writes it ("none" for off); nothing for provider_default.
std::optional<std::string> effort_word(custom::Reasoning level);

// The JSON body of one request; objects keep their members in byte order of their names.
nlohmann::json request_body(providers::ProviderId provider, const std::string& model, const std::string& system,
                            const std::string& user, custom::Reasoning level,
                            const std::optional<custom::CustomModel>& custom);

// The path after the provider's base address.
std::string request_path(providers::ProviderId provider, const std::string& model);
// The prewarm's path after the base address.
std::string prewarm_path(providers::ProviderId provider, const std::string& model);
// "authorization" or "x-goog-api-key".
std::string_view credential_header(providers::ProviderId provider);

// The error of a non-2xx status.
api::ApiError status_error(long status, bool custom_model);
// The seconds a 429 or 503 asks to wait: a visible-ASCII value of digits (optional "+",
// saturating), or an HTTP date (0 once past); anything else, or none, 5.
std::uint64_t retry_after_seconds(const std::optional<std::string>& header, std::uint64_t now_ms);

// A 2xx reply's non-null `error` member; `rate_limited` is set for code 429.
api::ApiError reply_error(const nlohmann::json& error, bool& rate_limited);

api::ApiError transport_timeout();
api::ApiError transport_failure();
api::ApiError malformed_reply();

// The answer text of a 2xx reply without `error`, or the malformed-output error.
api::Result<std::string> parse_reply(providers::ProviderId provider, const nlohmann::json& reply);

}  // namespace cleanup::provider
