#include "http/message.h"

#include <algorithm>
#include <array>

namespace http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view stored, std::string_view name) {
    if (stored.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (stored[i] != lower(name[i])) return false;
    return true;
}

std::string lowered(std::string_view name) {
    std::string out(name);
    for (auto& c : out) c = lower(c);
    return out;
}

constexpr std::array<std::string_view, 8> method_texts = {"GET",   "HEAD",   "PUT",     "POST",
                                                          "PATCH", "DELETE", "OPTIONS", "OTHER"};

}  // namespace

std::string_view to_text(Method method) { return method_texts[static_cast<std::size_t>(method)]; }

Method method_from_text(std::string_view text) {
    for (std::size_t i = 0; i + 1 < method_texts.size(); ++i)
        if (method_texts[i] == text) return static_cast<Method>(i);
    return Method::other;
}

Headers::Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    for (const auto& [name, value] : entries) add(name, std::string(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : entries_)
        if (same_name(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : entries_)
        if (same_name(key, name)) out.emplace_back(value);
    return out;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string value) {
    remove(name);
    add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) { entries_.emplace_back(lowered(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& entry) { return same_name(entry.first, name); });
}

std::optional<std::string_view> PathParams::text(std::string_view name) const {
    for (const auto& param : params_)
        if (param.name == name) return std::string_view(param.text);
    return std::nullopt;
}

std::optional<base::Uuid> PathParams::uuid(std::string_view name) const {
    for (const auto& param : params_)
        if (param.name == name) return param.uuid;
    return std::nullopt;
}

Response Response::with_status(int status) {
    Response response;
    response.status = status;
    return response;
}

Response Response::text(int status, std::string body) {
    Response response;
    response.status = status;
    response.headers.set("content-type", std::string(plain_text_content_type));
    response.body = Body::from_bytes(std::move(body));
    return response;
}

Request request_for(Method method, std::string_view target) {
    Request request;
    request.method = method;
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    return request;
}

}  // namespace http
