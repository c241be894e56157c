#include "cleanup/provider.h"

#include "base/digest.h"
#include "base/time.h"
#include "cleanup/local_text/state.h"
#include "cleanup/provider_wire.h"
#include "desktop_settings/state.h"
#include "http_client/client.h"
#include "jobs/runtime.h"
#include "jobs/runtime_work.h"
#include "json_records/records.h"
#include "providers/cloud/credentials.h"
#include "providers/cloud/endpoints.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include <algorithm>
#include <array>
#include <cstring>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cleanup::provider {
namespace {

using api::ApiError;
using api::ErrorCode;
using Clock = std::chrono::steady_clock;

// The two specified local models and the bundled formatter our worker runs.
constexpr std::array<std::string_view, 3> local_model_ids = {"qwen3-4b-instruct-2507-q4", "mistral-7b-instruct-v0-3-q4",
                                                             "sorvane-formatter-en"};

struct BuiltinModel {
    ProviderId provider;
    std::string_view model;
};
constexpr std::array<BuiltinModel, 10> builtin_models = {{
    {ProviderId::openai, "gpt-4.1-mini"},
    {ProviderId::openai, "gpt-5.6-luna"},
    {ProviderId::gemini, "gemini-3.8-flash"},
    {ProviderId::grok, "grok-4.6"},
    {ProviderId::grok, "grok-4.3"},
    {ProviderId::openrouter, "anthropic/claude-haiku-4.5"},
    {ProviderId::openrouter, "openai/gpt-5.6-luna"},
    {ProviderId::openrouter, "x-ai/grok-4.3"},
    {ProviderId::openrouter, "mistralai/mistral-medium-3-5"},
    {ProviderId::openrouter, "inception/mercury-2.5"},
}};

ApiError unsupported_model() {
    return ApiError::make(ErrorCode::unsupported_capability, std::string(unsupported_model_message), false);
}

// At most four prewarms in flight in the whole process; a fifth is dropped, not queued.
rt::Semaphore& prewarm_permits() {
    static rt::Semaphore permits(4);
    return permits;
}

bool is_local_model(const ModelSelection& selection) {
    if (selection.provider != ProviderId::local) return false;
    for (const auto id : local_model_ids)
        if (selection.model == id) return true;
    return false;
}

// Takes the two permits of a text slot without queueing: every 10 ms for 250 ms, then the last
// refusal.
rt::Task<api::Result<jobs::runtime::TextPermit>> take_text_slot(std::shared_ptr<jobs::runtime::WorkLimits> limits) {
    const auto first = Clock::now();
    const auto give_up = first + permit_patience;
    while (true) {
        auto permit = limits->acquire_text_permit();
        if (permit) co_return std::move(*permit);
        const auto now = Clock::now();
        if (now >= give_up) co_return base::fail(std::move(permit.error()));
        co_await rt::sleep_for(std::min<Clock::duration>(permit_retry, give_up - now));
    }
}

// Reads and discards a prewarm answer; every outcome is dropped.
rt::Task<void> run_prewarm(std::shared_ptr<CleanupProvider> self, ModelSelection selection) {
    const KeyLookup& keys = self->config().keys;
    auto key = co_await keys(selection.provider);
    auto header = auth_header_value(selection.provider, key);
    if (!header) co_return;
    auto address = self->base_of(selection.provider);
    if (!address) co_return;
    auto permit = prewarm_permits().try_acquire();
    if (!permit) co_return;
    http_client::Request request;
    request.method = "GET";
    request.url = *address + prewarm_path(selection.provider, selection.model);
    request.headers.push_back(std::string(credential_header(selection.provider)) + ": " + *header);
    request.body_limit = prewarm_read_limit;
    try {
        auto outcome = co_await self->client()->perform(std::move(request), prewarm_limit);
        (void)outcome;
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<LatencyTable> shared_latency_table() {
    static const auto table = std::make_shared<LatencyTable>();
    return table;
}

std::string latency_key(const ModelSelection& selection, bool fast) {
    try {
        std::string key = "[";
        key += json_records::to_compact(selection);
        key += fast ? ",true]" : ",false]";
        return key;
    } catch (...) {
        return {};
    }
}

bool is_builtin_text_model(const ModelSelection& selection) {
    for (const auto& entry : builtin_models)
        if (entry.provider == selection.provider && entry.model == selection.model) return true;
    return false;
}

api::Result<void> check_text_model(const custom::CustomModelStore& store, const ModelSelection& selection) {
    if (is_local_model(selection) || is_builtin_text_model(selection) || custom::find_model(store, selection)) return {};
    return base::fail(unsupported_model());
}

rt::Task<std::optional<std::string>> provider_key(ProviderId provider) {
    if (provider == ProviderId::local) co_return std::nullopt;
    std::shared_ptr<desktop_settings::CredentialLookup> store;
    try {
        auto state = co_await desktop_settings::shared_state();
        if (state) store = (*state)->credentials;
    } catch (...) {
    }
    if (store) {
        auto ask = [store, provider] { return providers::cloud::credentials::lookup(*store, provider); };
        auto found = co_await rt::blocking(std::move(ask));
        if (found) co_return std::move(found->key);
    }
    const auto name = providers::cloud::credentials::env_var_name(provider);
    if (!name) co_return std::nullopt;
    co_return limits::setting::process_environment().get(*name);
}

std::optional<std::string> auth_header_value(ProviderId provider, const std::optional<std::string>& key) {
    if (!key || provider == ProviderId::local) return std::nullopt;
    std::string_view text = *key;
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) return std::nullopt;
    }
    if (provider == ProviderId::gemini) return std::string(text);
    return "Bearer " + std::string(text);
}

rt::Task<std::vector<TextModelOption>> builtin_text_models(const custom::CustomModelStore& store, const KeyLookup& keys) {
    std::map<ProviderId, bool> configured;
    for (const ProviderId provider : {ProviderId::openai, ProviderId::gemini, ProviderId::grok, ProviderId::openrouter}) {
        auto key = co_await keys(provider);
        configured[provider] = auth_header_value(provider, key).has_value();
    }
    std::vector<TextModelOption> list;
    for (const auto& entry : builtin_models)
        list.push_back({ModelSelection{entry.provider, std::string(entry.model)}, configured[entry.provider],
                        ExecutionLocation::cloud, std::nullopt});
    for (const auto& model : custom::load_models(store)) {
        const auto found = configured.find(model.provider);
        list.push_back({ModelSelection{model.provider, model.model}, found != configured.end() && found->second,
                        ExecutionLocation::cloud, custom::ReasoningPair{model.fast, model.balanced}});
    }
    co_return list;
}

rt::Task<std::vector<TextModelOption>> builtin_text_models() {
    auto store = co_await custom::shared_store();
    const KeyLookup keys = provider_key;
    co_return co_await builtin_text_models(*store, keys);
}

rt::Task<std::vector<TextModelOption>> list_text_models() {
    auto list = co_await builtin_text_models();
    auto local = co_await local_text::shared_runtime();
    for (const auto id : local_model_ids)
        list.push_back({ModelSelection{ProviderId::local, std::string(id)}, local && local_text::is_installed(**local, id),
                        ExecutionLocation::self_hosted_server, std::nullopt});
    co_return list;
}

Reasoning reasoning_level(const ModelSelection& selection, bool fast, const std::optional<custom::CustomModel>& custom) {
    if (custom) return fast ? custom->fast : custom->balanced;
    switch (selection.provider) {
        case ProviderId::openai:
            if (selection.model == "gpt-5.6-luna") return fast ? Reasoning::off : Reasoning::medium;
            return Reasoning::provider_default;
        case ProviderId::gemini: return fast ? Reasoning::low : Reasoning::medium;
        case ProviderId::grok:
            if (selection.model == "grok-4.3") return fast ? Reasoning::off : Reasoning::medium;
            return fast ? Reasoning::low : Reasoning::medium;
        case ProviderId::openrouter: return fast ? Reasoning::off : Reasoning::medium;
        case ProviderId::local: break;
    }
    return Reasoning::provider_default;
}

CleanupProvider::CleanupProvider(rt::Executor executor, ProviderConfig config)
    : executor_(std::move(executor)), config_(std::move(config)) {
    if (!config_.keys) config_.keys = provider_key;
    if (!config_.custom_models) config_.custom_models = custom::open_store(std::nullopt, config_.endpoints.openrouter);
    if (!providers::cloud::endpoints::usable_ca_file(config_.endpoints.tls_ca_file)) return;
    http_client::ClientOptions options;
    options.connect_limit = config_.connect_limit;
    options.total_limit = config_.total_limit;
    options.keepalive = std::chrono::seconds(45);
    options.ca_file = config_.endpoints.tls_ca_file;
    if (auto client = http_client::Client::create(std::move(options)))
        client_ = std::make_unique<http_client::Client>(std::move(*client));
}

CleanupProvider::~CleanupProvider() = default;

std::shared_ptr<CleanupProvider> CleanupProvider::create(rt::Executor executor, ProviderConfig config) {
    return std::make_shared<CleanupProvider>(std::move(executor), std::move(config));
}

rt::Task<std::shared_ptr<CleanupProvider>> CleanupProvider::create(rt::Executor executor) {
    ProviderConfig config;
    config.endpoints = providers::cloud::endpoints::read();
    config.custom_models = co_await custom::shared_store();
    config.local = [](ModelSelection selection, std::string system, std::string user) -> rt::Task<api::Result<std::string>> {
        auto state = co_await local_text::shared_runtime();
        if (!state) co_return base::fail(std::move(state.error()));
        co_return co_await local_text::local_request(*state, std::move(selection), std::move(system), std::move(user));
    };
    co_return create(std::move(executor), std::move(config));
}

std::shared_ptr<CleanupProvider> CleanupProvider::attach_handle(std::shared_ptr<jobs::runtime::WorkLimits> limits) {
    {
        std::lock_guard lock(limits_mutex_);
        work_limits_ = std::move(limits);
    }
    return shared_from_this();
}

std::shared_ptr<jobs::runtime::WorkLimits> CleanupProvider::work_limits() const {
    std::lock_guard lock(limits_mutex_);
    return work_limits_;
}

std::optional<std::string> CleanupProvider::base_of(ProviderId provider) const {
    auto base = providers::cloud::endpoints::base_for(config_.endpoints, provider);
    if (!base || !providers::cloud::endpoints::usable_base(*base)) return std::nullopt;
    return base;
}

void CleanupProvider::record_wait(const std::string& key, std::uint64_t seconds) {
    const auto until = Clock::now() + std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, longest_wait_seconds));
    std::lock_guard lock(waits_mutex_);
    waits_[key] = until;
}

std::optional<std::chrono::milliseconds> CleanupProvider::wait_of(const std::string& key) {
    const auto now = Clock::now();
    std::lock_guard lock(waits_mutex_);
    std::erase_if(waits_, [now](const auto& entry) { return entry.second <= now; });
    const auto found = waits_.find(key);
    if (found == waits_.end()) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(found->second - now);
}

std::optional<std::string> CleanupProvider::model_key(const ModelSelection& selection, std::string_view header_value) {
    std::string key;
    try {
        key = json_records::to_compact(selection);
    } catch (...) {
        return std::nullopt;
    }
    key += ':';
    key += base::sha256_bytes(header_value);
    return key;
}

rt::Task<std::optional<std::chrono::milliseconds>> CleanupProvider::model_wait(ModelSelection selection) {
    auto key = co_await config_.keys(selection.provider);
    const auto header = auth_header_value(selection.provider, key);
    const auto model = model_key(selection, header ? std::string_view(*header) : std::string_view{});
    if (!model) co_return std::nullopt;
    co_return wait_of(*model);
}

void CleanupProvider::prewarm(ModelSelection selection) {
    if (selection.provider == ProviderId::local) return;
    if (!is_builtin_text_model(selection) && !custom::find_model(*config_.custom_models, selection)) return;
    if (!client_) return;
    rt::spawn(executor_, run_prewarm(shared_from_this(), std::move(selection)), "text model prewarm");
}

std::shared_ptr<LatencyTable> CleanupProvider::latency_table() { return shared_latency_table(); }

rt::Task<api::Result<std::string>> CleanupProvider::request(ModelSelection selection, std::string system, std::string user) {
    co_return co_await request_text(shared_from_this(), std::move(selection), std::move(system), std::move(user), false);
}

rt::Task<api::Result<std::string>> CleanupProvider::request_with_speed(ModelSelection selection, std::string system,
                                                                       std::string user, bool fast) {
    co_return co_await request_text(shared_from_this(), std::move(selection), std::move(system), std::move(user), fast);
}

rt::Task<api::Result<std::string>> CleanupProvider::request_noted(ModelSelection selection, std::string system,
                                                                  std::string user, bool fast, ResponseNotes notes) {
    co_return co_await request_text(shared_from_this(), std::move(selection), std::move(system), std::move(user), fast,
                                    std::move(notes));
}

rt::Task<api::Result<std::vector<std::string>>> CleanupProvider::format_spans(ModelSelection selection,
                                                                              std::vector<std::string> spans) {
    co_return co_await provider::format_spans(shared_from_this(), std::move(selection), std::move(spans));
}

rt::Task<api::Result<std::string>> request_text(std::shared_ptr<CleanupProvider> client, ModelSelection selection,
                                                std::string system, std::string user, bool fast, ResponseNotes notes) {
    const ProviderConfig& config = client->config();
    // The key is read once; the wait, the missing-key check and the model key all use it.
    auto key = co_await config.keys(selection.provider);
    auto header = auth_header_value(selection.provider, key);
    if (key) ::explicit_bzero(key->data(), key->size());
    if (const auto wait_key = CleanupProvider::model_key(selection, header ? std::string_view(*header) : std::string_view{}))
        if (client->wait_of(*wait_key))
            co_return base::fail(ApiError::make(ErrorCode::rate_limited, std::string(cooling_down_message), true));

    if (system.size() + user.size() > input_limit_bytes)
        co_return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(input_too_large_message), false));

    auto limits = client->work_limits();
    if (!limits) {
        auto runtime = co_await jobs::runtime::shared();
        if (!runtime) co_return base::fail(std::move(runtime.error()));
        limits = (*runtime)->work;
    }
    auto slot = co_await take_text_slot(std::move(limits));
    if (!slot) {
        if (notes.capacity_refused) notes.capacity_refused();
        co_return base::fail(std::move(slot.error()));
    }

    if (auto checked = check_text_model(client->custom_models(), selection); !checked)
        co_return base::fail(std::move(checked.error()));

    if (selection.provider == ProviderId::local) {
        if (!config.local)
            co_return base::fail(ApiError::make(ErrorCode::not_implemented, "`local text` is not available yet.", false));
        auto answered = co_await config.local(std::move(selection), std::move(system), std::move(user));
        if (!answered && answered.error().code == ErrorCode::rate_limited &&
            answered.error().message == local_text::busy_device_message && notes.capacity_refused)
            notes.capacity_refused();
        co_return answered;
    }

    if (!header)
        co_return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(missing_key_message), false));
    const auto wait_key = CleanupProvider::model_key(selection, *header);
    const auto address = client->base_of(selection.provider);
    if (client->client() == nullptr || !address)
        co_return base::fail(ApiError::make(ErrorCode::provider_unavailable, std::string(no_client_message), false));

    const auto custom = custom::find_model(client->custom_models(), selection);
    const Reasoning level = reasoning_level(selection, fast, custom);
    http_client::Request request;
    request.method = "POST";
    request.url = *address + request_path(selection.provider, selection.model);
    request.headers.push_back("content-type: application/json");
    request.headers.push_back(std::string(credential_header(selection.provider)) + ": " + *header);
    ::explicit_bzero(header->data(), header->size());
    request.body = http_client::text_body(
        request_body(selection.provider, selection.model, system, user, level, custom)
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    request.body_limit = reply_limit_bytes;

    const auto started = std::chrono::steady_clock::now();
    if (notes.first_response) {
        auto noted = std::make_shared<std::atomic<bool>>(false);
        request.on_headers = [first = notes.first_response, started, noted] {
            if (!noted->exchange(true)) first(started);
        };
    }
    auto outcome = co_await client->client()->perform(std::move(request));
    if (!outcome)
        co_return base::fail(outcome.error().kind == http_client::TransportError::timed_out ? transport_timeout()
                                                                                              : transport_failure());
    const http_client::Response& response = *outcome;
    if (response.status < 200 || response.status > 299) {
        if ((response.status == 429 || response.status == 503) && wait_key)
            client->record_wait(*wait_key, retry_after_seconds(response.header("retry-after"), base::unix_now_ms()));
        co_return base::fail(status_error(response.status, custom.has_value()));
    }
    if (response.body_too_large || !response.body_read) co_return base::fail(malformed_reply());
    auto reply = nlohmann::json::parse(response.body, nullptr, false);
    if (reply.is_discarded()) co_return base::fail(malformed_reply());
    if (notes.complete) notes.complete(started, reply);
    if (reply.is_object()) {
        const auto error = reply.find("error");
        if (error != reply.end() && !error->is_null()) {
            bool rate_limited = false;
            ApiError mapped = reply_error(*error, rate_limited);
            if (rate_limited && wait_key) client->record_wait(*wait_key, 5);
            co_return base::fail(std::move(mapped));
        }
    }
    co_return parse_reply(selection.provider, reply);
}

rt::Task<api::Result<std::vector<std::string>>> format_spans(std::shared_ptr<CleanupProvider> client,
                                                             ModelSelection selection, std::vector<std::string> spans) {
    const nlohmann::json request{{"spans", spans}};
    auto answer = co_await request_text(std::move(client), std::move(selection), std::string(span_system_text),
                                        request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
    if (!answer) co_return base::fail(std::move(answer.error()));
    auto reply = json_records::read_bytes<Spans>(*answer);
    if (!reply) co_return base::fail(malformed_reply());
    co_return std::move(reply->spans);
}

}  // namespace cleanup::provider
