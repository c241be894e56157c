#include "cleanup/provider_wire.h"

#include "cleanup/provider.h"
#include "providers/cloud/reply.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace cleanup::provider {
namespace {

using nlohmann::json;
using providers::ProviderId;

api::ApiError text_error(api::ErrorCode code, std::string_view message, bool retryable) {
    return api::ApiError::make(code, std::string(message), retryable);
}

std::string upper(std::string word) {
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word;
}

json chat_messages(const std::string& system, const std::string& user) {
    return json::array({json{{"role", "system"}, {"content", system}}, json{{"role", "user"}, {"content", user}}});
}

bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::optional<std::string> effort_word(custom::Reasoning level) {
    switch (level) {
        case custom::Reasoning::provider_default: return std::nullopt;
        case custom::Reasoning::off: return "none";
        case custom::Reasoning::minimal: return "minimal";
        case custom::Reasoning::low: return "low";
        case custom::Reasoning::medium: return "medium";
        case custom::Reasoning::high: return "high";
    }
    return std::nullopt;
}

json request_body(ProviderId provider, const std::string& model, const std::string& system, const std::string& user,
                  custom::Reasoning level, const std::optional<custom::CustomModel>& custom) {
    const auto effort = effort_word(level);
    json body = json::object();
    switch (provider) {
        case ProviderId::openai:
            body["input"] = json::array({json{{"role", "developer"}, {"content", "Return only JSON matching the instructed schema."}},
                                         json{{"role", "user"}, {"content", user}}});
            body["instructions"] = system;
            body["max_output_tokens"] = 16000;
            body["model"] = model;
            if (effort) body["reasoning"] = json{{"effort", *effort}};
            body["store"] = false;
            body["text"] = json{{"format", json{{"type", "json_object"}}}};
            break;
        case ProviderId::grok:
            body["max_tokens"] = 16000;
            body["messages"] = chat_messages(system, user);
            body["model"] = model;
            if (effort) body["reasoning_effort"] = *effort;
            body["response_format"] = json{{"type", "json_object"}};
            body["temperature"] = 0;
            break;
        case ProviderId::openrouter: {
            body["messages"] = chat_messages(system, user);
            body["model"] = model;
            json route{{"sort", "latency"}, {"require_parameters", true}};
            if (custom && !custom->only_hosts.empty()) route["only"] = custom->only_hosts;
            if (custom && !custom->ignore_hosts.empty()) route["ignore"] = custom->ignore_hosts;
            body["provider"] = std::move(route);
            if (effort) body["reasoning"] = json{{"effort", *effort}};
            body["response_format"] = json{{"type", "json_object"}};
            break;
        }
        case ProviderId::gemini: {
            body["contents"] = json::array({json{{"parts", json::array({json{{"text", user}}})}, {"role", "user"}}});
            json config{{"candidateCount", 1}, {"maxOutputTokens", 16000}, {"responseMimeType", "application/json"}};
            if (level == custom::Reasoning::off)
                config["thinkingConfig"] = json{{"thinkingBudget", 0}};
            else if (effort)
                config["thinkingConfig"] = json{{"thinkingLevel", upper(*effort)}};
            body["generationConfig"] = std::move(config);
            body["systemInstruction"] = json{{"parts", json::array({json{{"text", system}}})}};
            break;
        }
        case ProviderId::local: break;
    }
    return body;
}

std::string request_path(ProviderId provider, const std::string& model) {
    switch (provider) {
        case ProviderId::openai: return "/responses";
        case ProviderId::gemini: return "/models/" + model + ":generateContent";
        default: return "/chat/completions";
    }
}

std::string prewarm_path(ProviderId provider, const std::string& model) {
    if (provider == ProviderId::openrouter) return "/key";
    return "/models/" + model;
}

std::string_view credential_header(ProviderId provider) {
    return provider == ProviderId::gemini ? "x-goog-api-key" : "authorization";
}

api::ApiError status_error(long status, bool custom_model) {
    using api::ErrorCode;
    switch (status) {
        case 400:
        case 404:
        case 422:
            if (custom_model)
                return text_error(ErrorCode::unsupported_capability,
                                  "The provider rejected this custom model or its reasoning setting. Check the model ID, "
                                  "or set its reasoning to Provider default in Modes \xE2\x86\x92 Manage custom models. "
                                  "The original transcript is available.",
                                  false);
            return text_error(ErrorCode::unsupported_capability, "Cleanup provider rejected the selected model or request.", false);
        case 401:
        case 403:
            return text_error(ErrorCode::authentication_failed, "Cleanup provider rejected the server credential.", false);
        case 408:
        case 504: return text_error(ErrorCode::provider_timeout, "Cleanup provider timed out; retry cleanup.", true);
        case 429: return text_error(ErrorCode::rate_limited, "Cleanup provider rate limit reached; retry later.", true);
        default:
            return text_error(ErrorCode::provider_failed,
                              "Cleanup provider request failed; the original transcript remains available.", true);
    }
}

std::uint64_t retry_after_seconds(const std::optional<std::string>& header, std::uint64_t now_ms) {
    constexpr std::uint64_t fallback = 5;
    if (!header || !visible_ascii(*header)) return fallback;
    std::string_view text = *header;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Saturates instead of overflowing; the wait is clamped to a day anyway.
        std::uint64_t seconds = 0;
        for (const char c : digits) {
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return longest_wait_seconds;
            seconds = seconds * 10 + digit;
        }
        return std::min(seconds, longest_wait_seconds);
    }
    if (auto date = providers::cloud::parse_http_date(text)) {
        const std::int64_t now = static_cast<std::int64_t>(now_ms / 1000);
        if (*date <= now) return 0;
        return std::min(static_cast<std::uint64_t>(*date - now), longest_wait_seconds);
    }
    return fallback;
}

api::ApiError reply_error(const json& error, bool& rate_limited) {
    using api::ErrorCode;
    rate_limited = false;
    ErrorCode code = ErrorCode::provider_failed;
    const json* number = error.is_object() && error.contains("code") ? &error["code"] : nullptr;
    const bool non_negative = number != nullptr && (number->is_number_unsigned() ||
                                                    (number->is_number_integer() && number->get<std::int64_t>() >= 0));
    if (non_negative) {
        switch (number->get<std::uint64_t>()) {
            case 401:
            case 403: code = ErrorCode::authentication_failed; break;
            case 408:
            case 504: code = ErrorCode::provider_timeout; break;
            case 429:
                code = ErrorCode::rate_limited;
                rate_limited = true;
                break;
            default: break;
        }
    }
    return text_error(code, "The text provider could not finish; the original is retained.", true);
}

api::ApiError transport_timeout() {
    return text_error(api::ErrorCode::provider_timeout, "Cleanup request timed out. The original transcript is available.", true);
}

api::ApiError transport_failure() {
    return text_error(api::ErrorCode::provider_failed,
                      "Cleanup could not contact its provider. The original transcript is available.", true);
}

api::ApiError malformed_reply() { return text_error(api::ErrorCode::invalid_provider_response, malformed_message, true); }

api::Result<std::string> parse_reply(ProviderId provider, const json& reply) {
    const auto refuse = [] { return api::Result<std::string>(base::fail(malformed_reply())); };
    if (!reply.is_object()) return refuse();
    std::string answer;
    switch (provider) {
        case ProviderId::openai: {
            const auto status = reply.find("status");
            if (status == reply.end() || *status != "completed") return refuse();
            const auto output = reply.find("output");
            if (output == reply.end() || !output->is_array()) return refuse();
            for (const auto& item : *output) {
                if (!item.is_object()) return refuse();
                const auto type = item.find("type");
                if (type != item.end() && *type == "reasoning") continue;
                if (type == item.end() || *type != "message") return refuse();
                const auto content = item.find("content");
                if (content == item.end() || !content->is_array()) return refuse();
                for (const auto& part : *content) {
                    if (!part.is_object()) return refuse();
                    const auto part_type = part.find("type");
                    const auto text = part.find("text");
                    if (part_type == part.end() || *part_type != "output_text" || text == part.end() || !text->is_string())
                        return refuse();
                    answer += text->get_ref<const std::string&>();
                }
            }
            break;
        }
        case ProviderId::grok:
        case ProviderId::openrouter: {
            const auto choices = reply.find("choices");
            if (choices == reply.end() || !choices->is_array() || choices->size() != 1) return refuse();
            const json& choice = (*choices)[0];
            if (!choice.is_object()) return refuse();
            const auto finish = choice.find("finish_reason");
            if (finish == choice.end() || *finish != "stop") return refuse();
            const auto message = choice.find("message");
            if (message == choice.end() || !message->is_object()) return refuse();
            const auto content = message->find("content");
            if (content == message->end() || !content->is_string()) return refuse();
            answer = content->get<std::string>();
            if (provider == ProviderId::openrouter) answer = strip_code_fence(answer);
            break;
        }
        case ProviderId::gemini: {
            const auto feedback = reply.find("promptFeedback");
            if (feedback != reply.end() && feedback->is_object() && feedback->contains("blockReason")) return refuse();
            const auto candidates = reply.find("candidates");
            if (candidates == reply.end() || !candidates->is_array() || candidates->size() != 1) return refuse();
            const json& candidate = (*candidates)[0];
            if (!candidate.is_object()) return refuse();
            const auto finish = candidate.find("finishReason");
            if (finish == candidate.end() || *finish != "STOP") return refuse();
            const auto content = candidate.find("content");
            if (content == candidate.end() || !content->is_object()) return refuse();
            const auto parts = content->find("parts");
            if (parts == content->end() || !parts->is_array()) return refuse();
            for (const auto& part : *parts) {
                if (!part.is_object()) return refuse();
                const auto thought = part.find("thought");
                if (thought != part.end() && *thought == true) continue;
                const auto text = part.find("text");
                if (text == part.end() || !text->is_string()) return refuse();
                answer += text->get_ref<const std::string&>();
            }
            break;
        }
        case ProviderId::local: return refuse();
    }
    if (answer.empty()) return refuse();
    return answer;
}

std::string strip_code_fence(std::string_view text) {
    constexpr std::string_view fence = "```";
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto trim = [&](std::string_view s) {
        const std::size_t first = s.find_first_not_of(space);
        if (first == std::string_view::npos) return std::string_view{};
        return s.substr(first, s.find_last_not_of(space) - first + 1);
    };
    const std::string_view t = trim(text);
    if (t.size() > 6 && t.starts_with("```json")) {
        if (t.size() - 7 < 3 || !t.ends_with(fence)) return std::string(text);
        return std::string(trim(t.substr(7, t.size() - 10)));
    }
    if (t.size() >= 6 && t.starts_with(fence) && t.ends_with(fence)) return std::string(trim(t.substr(3, t.size() - 6)));
    return std::string(text);
}

}  // namespace cleanup::provider
