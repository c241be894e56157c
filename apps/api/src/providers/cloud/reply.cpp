#include "providers/cloud/reply.h"

#include "base/time.h"
#include "http/text.h"
#include "providers/cloud/errors.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <ctime>
#include <limits>

namespace providers::cloud {
namespace {

using api::ApiError;
using api::ErrorCode;

constexpr std::uint64_t safe_integer_max = 9'007'199'254'740'991;  // 2^53 - 1

ApiError status_error(long status) {
    switch (status) {
        case 400:
        case 413:
        case 415:
        case 422:
            return ApiError::make(ErrorCode::invalid_request, "Provider rejected the audio or transcription settings.", false);
        case 401:
        case 403:
            return ApiError::make(ErrorCode::authentication_failed,
                                  "Provider rejected the server credential or its permissions.", false);
        case 404: return unsupported_selection();
        case 408:
        case 504:
            return ApiError::make(ErrorCode::provider_timeout, "Cloud transcription timed out. Retry the saved recording.", true);
        case 429: return ApiError::make(ErrorCode::rate_limited, "Provider rate limit reached. Retry later.", true);
        default: break;
    }
    const bool server_side = status >= 500 && status <= 599;
    return ApiError::make(ErrorCode::provider_failed, "Cloud provider request failed.", server_side);
}

// The member `key` of an object, or null.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

bool names_exhausted_quota(const nlohmann::json& body) {
    static constexpr std::array<std::string_view, 5> codes = {"insufficient_quota", "quota_exceeded",
                                                              "billing_hard_limit_reached", "daily_limit_exceeded",
                                                              "dailyLimitExceeded"};
    const nlohmann::json* error = member(&body, "error");
    const nlohmann::json* errors = member(error, "errors");
    const nlohmann::json* first = errors && errors->is_array() && !errors->empty() ? &errors->front() : nullptr;
    for (const nlohmann::json* value : {member(error, "code"), member(error, "type"), member(first, "reason")}) {
        if (value && value->is_string() && std::ranges::find(codes, value->get_ref<const std::string&>()) != codes.end())
            return true;
    }
    return false;
}

// "content-length" as a plain decimal, when the reply declares one that reads.
std::optional<std::uint64_t> declared_length(const ProviderReply& reply) {
    auto found = reply.headers.find("content-length");
    if (found == reply.headers.end()) return std::nullopt;
    const std::string_view text = http::trim_ows(found->second);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

int month_index(std::string_view name) {
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < months.size(); ++i)
        if (months[i] == name) return static_cast<int>(i);
    return -1;
}

bool short_weekday(std::string_view name) {
    static constexpr std::array<std::string_view, 7> days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return std::ranges::find(days, name) != days.end();
}

bool long_weekday(std::string_view name) {
    static constexpr std::array<std::string_view, 7> days = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                             "Friday", "Saturday", "Sunday"};
    return std::ranges::find(days, name) != days.end();
}

// "HH:MM:SS".
bool read_clock(std::string_view text, int& hour, int& minute, int& second) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    const auto h = text.substr(0, 2), m = text.substr(3, 2), s = text.substr(6, 2);
    if (!all_digits(h) || !all_digits(m) || !all_digits(s)) return false;
    hour = number(h);
    minute = number(m);
    second = number(s);
    return hour <= 23 && minute <= 59 && second <= 60;
}

std::optional<std::int64_t> to_epoch(int year, int month, int day, int hour, int minute, int second) {
    static constexpr std::array<int, 12> month_days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || day < 1 || day > month_days[static_cast<std::size_t>(month)]) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 1 && day == 29 && !leap) return std::nullopt;
    // Days from the civil date (proleptic Gregorian), after H. Hinnant.
    const int y = year - (month < 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int mp = (month + 10) % 12;  // March is 0
    const int doy = (153 * mp + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146'097 + doe - 719'468;
    return days * 86'400 + hour * 3'600 + minute * 60 + second;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    int hour = 0, minute = 0, second = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() == 29 && text[3] == ',' && text[4] == ' ' && text[7] == ' ' && text[11] == ' ' && text[16] == ' ' &&
        text[25] == ' ' && text.substr(26) == "GMT" && short_weekday(text.substr(0, 3)) &&
        all_digits(text.substr(5, 2)) && all_digits(text.substr(12, 4)) &&
        read_clock(text.substr(17, 8), hour, minute, second))
        return to_epoch(number(text.substr(12, 4)), month_index(text.substr(8, 3)), number(text.substr(5, 2)), hour, minute,
                        second);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (const auto comma = text.find(", "); comma != std::string_view::npos && long_weekday(text.substr(0, comma))) {
        const auto rest = text.substr(comma + 2);
        if (rest.size() == 22 && rest[2] == '-' && rest[6] == '-' && rest[9] == ' ' && rest[18] == ' ' &&
            rest.substr(19) == "GMT" && all_digits(rest.substr(0, 2)) && all_digits(rest.substr(7, 2)) &&
            read_clock(rest.substr(10, 8), hour, minute, second)) {
            const int yy = number(rest.substr(7, 2));
            return to_epoch(yy < 70 ? 2000 + yy : 1900 + yy, month_index(rest.substr(3, 3)), number(rest.substr(0, 2)), hour,
                            minute, second);
        }
        return std::nullopt;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ' &&
        short_weekday(text.substr(0, 3)) && (text[8] == ' ' || (text[8] >= '0' && text[8] <= '9')) &&
        all_digits(text.substr(9, 1)) && all_digits(text.substr(20, 4)) &&
        read_clock(text.substr(11, 8), hour, minute, second)) {
        const int day = text[8] == ' ' ? number(text.substr(9, 1)) : number(text.substr(8, 2));
        return to_epoch(number(text.substr(20, 4)), month_index(text.substr(4, 3)), day, hour, minute, second);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view text, std::uint64_t now_ms) {
    // Unicode white space cannot be in a header value that passed the visible-ASCII check.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::optional<std::uint64_t> delay;
    const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (all_digits(digits)) {
        std::uint64_t seconds = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // A delay too long to count is as long as can be; the clamp below decides.
        if (error == std::errc::result_out_of_range || seconds > std::numeric_limits<std::uint64_t>::max() / 1000)
            delay = std::numeric_limits<std::uint64_t>::max();
        else
            delay = seconds * 1000;
    } else if (auto date = parse_http_date(text)) {
        // Years 0 to 9999 only, so the milliseconds fit.
        const std::int64_t date_ms = *date * 1000;
        delay = date_ms > 0 && static_cast<std::uint64_t>(date_ms) > now_ms ? static_cast<std::uint64_t>(date_ms) - now_ms : 0;
    }
    if (!delay) return std::nullopt;
    const std::uint64_t cap = now_ms >= safe_integer_max ? 0 : safe_integer_max - now_ms;
    return std::min({*delay, cap, longest_retry_delay_ms});
}

api::Result<nlohmann::json> read_provider_reply(const ProviderReply& reply) {
    return read_provider_reply(reply, base::unix_now_ms());
}

api::Result<nlohmann::json> read_provider_reply(const ProviderReply& reply, std::uint64_t now_ms) {
    if (reply.status < 200 || reply.status > 299) {
        std::optional<std::uint64_t> delay;
        if (auto header = reply.headers.find("retry-after"); header != reply.headers.end() && http::visible_ascii(header->second))
            delay = parse_retry_after(header->second, now_ms);
        ApiError error = status_error(reply.status);
        if (reply.status == 429 && !reply.body_too_large && reply.body.size() <= quota_body_limit) {
            auto body = nlohmann::json::parse(reply.body, nullptr, false);
            if (!body.is_discarded() && names_exhausted_quota(body)) {
                error.message = "Provider quota is exhausted. Check its billing or daily allowance before retrying saved audio.";
                error.retryable = false;
            }
        }
        if (error.retryable) error.retry_after_ms = delay;
        return base::fail(std::move(error));
    }
    if (auto declared = declared_length(reply); declared && *declared > success_body_limit) return base::fail(malformed_reply());
    if (reply.body_too_large || reply.body.size() > success_body_limit) return base::fail(malformed_reply());
    auto value = nlohmann::json::parse(reply.body, nullptr, false);
    if (value.is_discarded()) return base::fail(malformed_reply());
    return value;
}

ApiError transport_error(TransportFailure failure) {
    if (failure == TransportFailure::timed_out)
        return ApiError::make(ErrorCode::provider_timeout, "Cloud transcription timed out. Retry the saved recording.", true);
    return ApiError::make(ErrorCode::provider_failed, "Could not complete the cloud provider request.", true);
}

api::Result<std::string> plain_text(const nlohmann::json& reply) {
    if (!reply.is_object()) return base::fail(malformed_reply());
    auto text = reply.find("text");
    if (text == reply.end() || !text->is_string()) return base::fail(malformed_reply());
    return text->get<std::string>();
}

api::Result<std::string> gemini_text(const nlohmann::json& reply) {
    const ApiError declined = ApiError::make(ErrorCode::provider_failed, "Provider declined to transcribe this audio.", false);
    if (!reply.is_object()) return base::fail(malformed_reply());
    if (auto feedback = reply.find("promptFeedback");
        feedback != reply.end() && feedback->is_object() && feedback->contains("blockReason"))
        return base::fail(declined);
    auto candidates = reply.find("candidates");
    if (candidates == reply.end() || !candidates->is_array() || candidates->size() != 1) return base::fail(malformed_reply());
    const auto& candidate = candidates->front();
    if (!candidate.is_object()) return base::fail(malformed_reply());
    auto reason = candidate.find("finishReason");
    if (reason == candidate.end() || !reason->is_string()) return base::fail(malformed_reply());
    const auto& why = reason->get_ref<const std::string&>();
    if (why == "MAX_TOKENS")
        return base::fail(ApiError::make(ErrorCode::unsupported_capability,
                                         "Provider truncated the transcript. Use a shorter decodable audio file.", false));
    if (why == "SAFETY" || why == "SPII" || why == "BLOCKLIST" || why == "RECITATION" || why == "PROHIBITED_CONTENT")
        return base::fail(declined);
    if (why != "STOP") return base::fail(malformed_reply());
    const nlohmann::json* parts = member(member(&candidate, "content"), "parts");
    if (!parts || !parts->is_array()) return base::fail(malformed_reply());
    std::string text;
    bool appended = false;
    for (const auto& part : *parts) {
        if (part.is_object()) {
            if (auto thought = part.find("thought"); thought != part.end() && thought->is_boolean() && thought->get<bool>())
                continue;
            if (auto piece = part.find("text"); piece != part.end() && piece->is_string()) {
                text += piece->get_ref<const std::string&>();
                appended = true;
                continue;
            }
        }
        return base::fail(malformed_reply());
    }
    if (!appended) return base::fail(malformed_reply());
    return text;
}

}  // namespace providers::cloud
