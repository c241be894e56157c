#include "desktop_settings/cloud_check.h"

#include "api_error_http.h"
#include "base/digest.h"
#include "base/time.h"
#include "providers/cloud/credentials.h"
#include "providers/cloud/endpoints.h"
#include "runtime/runtime.h"

#include <cstring>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace desktop_settings::cloud_check {
namespace {

using providers::ProviderId;
namespace endpoints = providers::cloud::endpoints;

// Wiped when the check ends, however it ends.
struct KeyCopy {
    std::string text;
    KeyCopy() = default;
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    ~KeyCopy() {
        if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    }
};

// What the check reads off the executor: the key (the keyring may be asked) and whether the
// configured address and trust setting can make a client (a stat of the CA file).
struct Found {
    std::optional<FoundKey> key;
    std::optional<endpoints::Connection> connection;
};

// A key that is no valid header value, or holds anything but printable ASCII, is never sent.
bool sendable(std::string_view key) {
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

std::string_view path_suffix(ProviderId provider) { return provider == ProviderId::openrouter ? "/key" : "/models"; }

rt::Task<CheckOutcome> ask_provider(ProviderId provider, const std::string& key, const endpoints::Connection& connection,
                                    Limits limits) {
    http_client::ClientOptions options;
    options.connect_limit = limits.connect;
    options.total_limit = limits.total;
    options.keepalive = std::chrono::seconds(0);
    options.ca_file = connection.ca_file;
    auto client = http_client::Client::create(std::move(options));
    if (!client) co_return CheckOutcome::unreachable;

    http_client::Request request;
    request.method = "GET";
    request.url = connection.base_url + std::string(path_suffix(provider));
    request.headers.push_back(provider == ProviderId::gemini ? "x-goog-api-key: " + key : "authorization: Bearer " + key);
    request.body_limit = 0;
    auto answer = co_await client->perform(std::move(request));
    co_return classify(answer);
}

}  // namespace

std::optional<ProviderId> checked_provider(std::string_view name) {
    if (name == "openai") return ProviderId::openai;
    if (name == "gemini") return ProviderId::gemini;
    if (name == "grok") return ProviderId::grok;
    if (name == "openrouter") return ProviderId::openrouter;
    return std::nullopt;
}

CheckOutcome classify(const http_client::Outcome& answer) {
    if (!answer) return CheckOutcome::unreachable;
    if (answer->status >= 200 && answer->status <= 299) return CheckOutcome::accepted;
    if (answer->status == 401 || answer->status == 403) return CheckOutcome::rejected;
    return CheckOutcome::unreachable;
}

rt::Task<std::optional<CheckOutcome>> check_key(StateHandle state, ProviderId provider, Limits limits) {
    CloudEndpoints configured;
    {
        std::lock_guard lock(state->endpoints_mutex);
        configured = state->endpoints;
    }
    auto read = [state, provider, configured = std::move(configured)] {
        return Found{state->credentials->lookup(provider), endpoints::connection(configured, provider)};
    };
    Found found = co_await rt::blocking(std::move(read));
    if (!found.key) co_return std::nullopt;
    KeyCopy key;
    key.text = std::move(found.key->key);

    CheckOutcome outcome = CheckOutcome::rejected;
    if (sendable(key.text)) {
        if (found.connection) outcome = co_await ask_provider(provider, key.text, *found.connection, limits);
        else outcome = CheckOutcome::unreachable;
    }
    state->cloud_checks.record(provider, CloudCheck{outcome, base::unix_now_ms(), base::sha256(key.text)});
    co_return outcome;
}

rt::Task<http::Response> test_provider(SettingsRouterState router_state, http::Request request, Limits limits) {
    const auto provider = checked_provider(request.params.text("provider").value_or(""));
    if (!provider)
        co_return api::to_http_response(
            api::ApiError::make(api::ErrorCode::invalid_request, std::string(unknown_provider_message), false));
    auto shared = co_await state(std::move(router_state));
    if (!shared) co_return api::to_http_response(std::move(shared.error()));
    auto outcome = co_await check_key(shared->settings, *provider, limits);
    if (!outcome)
        co_return api::to_http_response(
            api::ApiError::make(api::ErrorCode::provider_unavailable, std::string(no_key_message), false));
    co_return co_await setup_answer(*shared);
}

http::RouteTable router(SettingsRouterState router_state, Limits limits) {
    http::RouteTable table(http::BodyLimit::of(body_limit_bytes));
    table.post("/api/v1/setup/cloud/{provider}/test", [router_state, limits](http::Request request) {
        return test_provider(router_state, std::move(request), limits);
    });
    return table;
}

}  // namespace desktop_settings::cloud_check
