#include "fake_text_service.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace fake_text {
namespace {

using nlohmann::json;
using providers::ProviderId;

std::string text_at(const json& value, const json::json_pointer& pointer) {
    if (!value.contains(pointer) || !value.at(pointer).is_string()) return {};
    return value.at(pointer).get<std::string>();
}

Ask read_ask(ProviderId provider, const std::string& model, const std::string& body) {
    Ask ask{provider, model, {}, {}};
    const json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return ask;
    switch (provider) {
        case ProviderId::openai:
            ask.system = text_at(value, json::json_pointer("/instructions"));
            ask.user = text_at(value, json::json_pointer("/input/1/content"));
            break;
        case ProviderId::gemini:
            ask.system = text_at(value, json::json_pointer("/systemInstruction/parts/0/text"));
            ask.user = text_at(value, json::json_pointer("/contents/0/parts/0/text"));
            break;
        default:
            ask.system = text_at(value, json::json_pointer("/messages/0/content"));
            ask.user = text_at(value, json::json_pointer("/messages/1/content"));
            if (ask.model.empty()) ask.model = text_at(value, json::json_pointer("/model"));
            break;
    }
    return ask;
}

// Capital first letter and a closing full stop, leading and trailing spaces kept.
std::string format_one(const std::string& span) {
    const std::size_t first = span.find_first_not_of(' ');
    if (first == std::string::npos) return span;
    const std::size_t last = span.find_last_not_of(' ');
    std::string core = span.substr(first, last - first + 1);
    core[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(core[0])));
    if (std::isalnum(static_cast<unsigned char>(core.back()))) core += '.';
    return span.substr(0, first) + core + span.substr(last + 1);
}

std::string base_of(ProviderId provider) {
    switch (provider) {
        case ProviderId::openai: return "/openai/v1";
        case ProviderId::gemini: return "/gemini/v1beta";
        case ProviderId::grok: return "/xai/v1";
        case ProviderId::openrouter: return "/openrouter/api/v1";
        case ProviderId::local: break;
    }
    return "/local";
}

}  // namespace

std::string echo(const Ask& ask) { return ask.user; }

std::string format_case(const Ask& ask) {
    json value = json::parse(ask.user, nullptr, false);
    if (!value.is_discarded() && value.is_object() && value.contains("spans") && value["spans"].is_array()) {
        json spans = json::array();
        for (const auto& span : value["spans"]) spans.push_back(format_one(span.get<std::string>()));
        return json{{"spans", spans}}.dump();
    }
    return format_one(ask.user);
}

std::string openai_reply(const std::string& text) {
    return json{{"status", "completed"},
                {"output", json::array({json{{"type", "reasoning"}, {"summary", json::array()}},
                                        json{{"type", "message"},
                                             {"content", json::array({json{{"type", "output_text"}, {"text", text}}})}}})},
                {"usage", json{{"input_tokens", 10}, {"output_tokens", 5}}}}
        .dump();
}

std::string chat_reply(const std::string& text) {
    return json{{"choices", json::array({json{{"index", 0},
                                              {"finish_reason", "stop"},
                                              {"message", json{{"role", "assistant"}, {"content", text}}}}})},
                {"usage", json{{"prompt_tokens", 10}, {"completion_tokens", 5}}}}
        .dump();
}

std::string gemini_reply(const std::string& text) {
    return json{{"candidates", json::array({json{{"finishReason", "STOP"},
                                                 {"content", json{{"role", "model"},
                                                                  {"parts", json::array({json{{"text", text}}})}}}}})}}
        .dump();
}

std::string reply_for(ProviderId provider, const std::string& text) {
    switch (provider) {
        case ProviderId::openai: return openai_reply(text);
        case ProviderId::gemini: return gemini_reply(text);
        default: return chat_reply(text);
    }
}

std::string Service::generation_path(ProviderId provider, const std::string& model) {
    switch (provider) {
        case ProviderId::openai: return base_of(provider) + "/responses";
        case ProviderId::gemini: return base_of(provider) + "/models/" + model + ":generateContent";
        default: return base_of(provider) + "/chat/completions";
    }
}

std::unique_ptr<Service> Service::start(const std::filesystem::path& folder) {
    auto certificates = fake_https::make_certificates(folder);
    if (!certificates) return nullptr;
    std::unique_ptr<Service> service(new Service());
    service->certificates_ = *certificates;
    service->server_ = fake_https::Server::start(&service->certificates_);
    if (!service->server_) return nullptr;
    service->answer_ = echo;
    for (const ProviderId provider : {ProviderId::openai, ProviderId::grok, ProviderId::openrouter})
        service->add_model(provider, "");
    for (const char* model : {"gemini-3.8-flash"}) service->add_model(ProviderId::gemini, model);
    for (const char* model : {"gpt-4.1-mini", "gpt-5.6-luna"})
        service->handle("GET", "/openai/v1/models/" + std::string(model), [](const auto&) {
            return fake_https::Reply::json(200, R"({"id":"model","object":"model"})");
        });
    for (const char* model : {"grok-4.6", "grok-4.3"})
        service->handle("GET", "/xai/v1/models/" + std::string(model),
                        [](const auto&) { return fake_https::Reply::json(200, R"({"id":"model"})"); });
    service->handle("GET", "/gemini/v1beta/models/gemini-3.8-flash",
                    [](const auto&) { return fake_https::Reply::json(200, R"({"name":"models/gemini-3.8-flash"})"); });
    service->handle("GET", "/openrouter/api/v1/key",
                    [](const auto&) { return fake_https::Reply::json(200, R"({"data":{"label":"test"}})"); });
    return service;
}

desktop_settings::CloudEndpoints Service::endpoints() const {
    desktop_settings::CloudEndpoints endpoints;
    const std::string base = server_->base_url();
    endpoints.openai = base + base_of(ProviderId::openai);
    endpoints.gemini = base + base_of(ProviderId::gemini);
    endpoints.grok = base + base_of(ProviderId::grok);
    endpoints.openrouter = base + base_of(ProviderId::openrouter);
    endpoints.tls_ca_file = certificates_.ca_file.string();
    return endpoints;
}

void Service::answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

fake_https::Reply Service::answer(ProviderId provider, const std::string& model, const fake_https::RecordedRequest& request) {
    Ask ask = read_ask(provider, model, request.body);
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        asks_.push_back(ask);
        answer = answer_;
    }
    return fake_https::Reply::json(200, reply_for(provider, answer(ask)));
}

void Service::add_model(ProviderId provider, const std::string& model) {
    server_->handle("POST", generation_path(provider, model),
                    [this, provider, model](const fake_https::RecordedRequest& request) { return answer(provider, model, request); });
}

void Service::reply_with(ProviderId provider, const std::string& model, fake_https::Handler handler) {
    server_->handle("POST", generation_path(provider, model), std::move(handler));
}

void Service::handle(std::string method, std::string path, fake_https::Handler handler) {
    server_->handle(std::move(method), std::move(path), std::move(handler));
}

std::vector<Ask> Service::asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
}

}  // namespace fake_text
