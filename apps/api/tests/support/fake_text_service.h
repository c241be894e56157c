#pragma once
// The four cloud text services on one fake HTTPS server on 127.0.0.1, answering as they do:
// OpenAI Responses under /openai/v1, Gemini generateContent under /gemini/v1beta, xAI chat
// completions under /xai/v1 and OpenRouter's under /openrouter/api/v1, with the model listings a
// prewarm asks and OpenRouter's endpoint listing. Each request's system and user texts are read
// back from the provider's own body shape and handed to the answer function, whose text goes back
// wrapped in that provider's reply. A test may replace any path's reply outright.
#include "desktop_settings/endpoints.h"
#include "fake_https_server.h"
#include "providers/records.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_text {

struct Ask {
    providers::ProviderId provider = providers::ProviderId::openai;
    std::string model;
    std::string system;
    std::string user;
};

// The text a model answers to `ask`.
using Answer = std::function<std::string(const Ask& ask)>;

// Echoes the user text: a span request gets its own spans back.
std::string echo(const Ask& ask);
// Case and punctuation only: each span (or the whole text) gets a capital first letter and a
// closing full stop, outer spaces kept.
std::string format_case(const Ask& ask);

// The reply bodies of a successful answer, as each provider writes it.
std::string openai_reply(const std::string& text);
std::string chat_reply(const std::string& text);
std::string gemini_reply(const std::string& text);
std::string reply_for(providers::ProviderId provider, const std::string& text);

class Service {
public:
    // TLS with a fresh CA in `folder`; nothing when the server cannot start.
    static std::unique_ptr<Service> start(const std::filesystem::path& folder);

    // Base addresses and the CA file, for a CleanupProvider or the TAMBLE_* variables.
    desktop_settings::CloudEndpoints endpoints() const;
    std::string base_url() const { return server_->base_url(); }

    void answer_with(Answer answer);
    // Replaces the reply of `provider`'s generation path for `model`.
    void reply_with(providers::ProviderId provider, const std::string& model, fake_https::Handler handler);
    // The generation path of one provider and model (after the server's address).
    static std::string generation_path(providers::ProviderId provider, const std::string& model);
    // Adds a model's generation path (every built-in model has one already).
    void add_model(providers::ProviderId provider, const std::string& model);
    // Any path, for listings and endpoints.
    void handle(std::string method, std::string path, fake_https::Handler handler);

    std::vector<fake_https::RecordedRequest> requests() const { return server_->requests(); }
    std::vector<Ask> asks() const;
    fake_https::Server& server() { return *server_; }

private:
    Service() = default;
    fake_https::Reply answer(providers::ProviderId provider, const std::string& model, const fake_https::RecordedRequest& request);

    fake_https::Certificates certificates_;
    std::unique_ptr<fake_https::Server> server_;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<Ask> asks_;
};

}  // namespace fake_text
