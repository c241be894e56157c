#pragma once
// Reading a speech service's answer: the JSON of a success, or one ApiError the user can act on
// for every other status, with the service's retry delay where retrying makes sense; transport
// failures; and the transcript text of OpenAI, xAI and Gemini answers.
//
// The answer is a plain record, filled by whichever HTTP client carried the exchange: it reads a
// success body up to success_body_limit bytes and the body of a 429 up to quota_body_limit, and
// says so when it stopped reading because a body was longer.
#include "api_error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace providers::cloud {

inline constexpr std::uint64_t success_body_limit = 4'000'000;
inline constexpr std::uint64_t quota_body_limit = 16'384;
// The longest retry delay taken from a service: a day.
inline constexpr std::uint64_t longest_retry_delay_ms = 86'400'000;

struct ProviderReply {
    long status = 0;
    std::map<std::string, std::string> headers;  // lowercase names
    std::string body;
    bool body_too_large = false;  // the client stopped reading past its limit
};

enum class TransportFailure {
    timed_out,  // the connect or whole-request time-out
    failed,     // refused, TLS, reset, or a request body that ended with an error
};

// The body's JSON for 200-299; otherwise the status's error (see the table in reply.cpp).
// `now_ms` is the Unix time the retry delay of an HTTP date is measured from.
api::Result<nlohmann::json> read_provider_reply(const ProviderReply& reply, std::uint64_t now_ms);
api::Result<nlohmann::json> read_provider_reply(const ProviderReply& reply);

api::ApiError transport_error(TransportFailure failure);

// Delay seconds (optional "+"; a run of digits too long for 64 bits is the longest delay) or an
// HTTP date (IMF-fixdate, RFC 850, asctime); none when it is neither. Never above
// longest_retry_delay_ms, nor so large that now plus it leaves the safe JSON integers.
std::optional<std::uint64_t> parse_retry_after(std::string_view text, std::uint64_t now_ms);
// Seconds since the Unix epoch of an HTTP date in one of its three forms.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// OpenAI and xAI: the top-level `text` string, unchanged (empty allowed).
api::Result<std::string> plain_text(const nlohmann::json& reply);
// Gemini: the one candidate's text parts joined, thought parts skipped.
api::Result<std::string> gemini_text(const nlohmann::json& reply);

}  // namespace providers::cloud
