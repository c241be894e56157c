#include "formatter.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace text_worker {
namespace {

using nlohmann::json;

bool ascii_alnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

// The part after a "Selected Text" heading (up to the next blank line), else the whole text.
std::string_view selected_text(std::string_view user) {
    const std::size_t heading = user.find("Selected Text");
    if (heading == std::string_view::npos) return user;
    std::size_t start = user.find('\n', heading);
    if (start == std::string_view::npos) return user.substr(user.size());
    ++start;
    const std::size_t end = user.find("\n\n", start);
    return user.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::string format_text(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string(text);
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    std::string core(text.substr(first, last - first + 1));
    bool sentence_start = true;
    for (std::size_t i = 0; i < core.size(); ++i) {
        const auto c = static_cast<unsigned char>(core[i]);
        if (ascii_alnum(c)) {
            if (sentence_start && std::islower(c)) core[i] = static_cast<char>(std::toupper(c));
            // "i" standing alone is the pronoun.
            const bool alone = (i == 0 || !ascii_alnum(static_cast<unsigned char>(core[i - 1]))) &&
                               (i + 1 == core.size() || !ascii_alnum(static_cast<unsigned char>(core[i + 1])));
            if (c == 'i' && alone && (i + 1 == core.size() || core[i + 1] != '.')) core[i] = 'I';
            sentence_start = false;
        } else if (c == '.' || c == '?' || c == '!') {
            sentence_start = true;
        } else if (c >= 0x80) {
            sentence_start = false;  // letters of other scripts have no case here
        }
    }
    if (ascii_alnum(static_cast<unsigned char>(core.back()))) core += '.';
    return std::string(text.substr(0, first)) + core + std::string(text.substr(last + 1));
}

std::size_t token_count(std::string_view text) { return (text.size() + 3) / 4; }

std::optional<std::string> answer(std::string_view request_body) {
    const json request = json::parse(request_body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return std::nullopt;
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array() || messages->size() != 2) return std::nullopt;
    const json& user_message = (*messages)[1];
    if (!user_message.is_object() || !user_message.contains("content") || !user_message["content"].is_string())
        return std::nullopt;
    const std::string user = user_message["content"].get<std::string>();
    const auto schema = request.find("json_schema");
    if (schema == request.end() || !schema->is_object()) return std::nullopt;
    const json properties = schema->value("properties", json::object());
    if (properties.contains("spans")) {
        const std::size_t n = properties["spans"].value("minItems", std::size_t{0});
        const json data = json::parse(user, nullptr, false);
        json spans = json::array();
        if (!data.is_discarded() && data.is_object()) {
            const char* key = data.contains("editable_spans") ? "editable_spans" : "spans";
            const auto found = data.find(key);
            if (found != data.end() && found->is_array()) spans = *found;
        }
        if (spans.size() != n) return std::nullopt;
        json out = json::array();
        for (const auto& span : spans) {
            if (!span.is_string()) return std::nullopt;
            out.push_back(format_text(span.get<std::string>()));
        }
        return json{{"spans", out}}.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (properties.contains("text")) {
        std::string text = format_text(selected_text(user));
        if (text.empty()) return std::nullopt;
        return json{{"text", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return std::nullopt;
}

}  // namespace text_worker
