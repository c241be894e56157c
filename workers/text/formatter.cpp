#include "formatter.h"

#include "common/formatter.h"

#include <nlohmann/json.hpp>

namespace text_worker {
namespace {

using nlohmann::json;
using worker_common::format_text;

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
