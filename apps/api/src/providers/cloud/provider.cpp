#include "providers/cloud/provider.h"

#include "desktop_settings/state.h"
#include "providers/cloud/credentials.h"
#include "providers/cloud/request.h"
#include "runtime/time.h"

#include <cstring>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace providers::cloud {
namespace {

using api::ApiError;
using api::ErrorCode;

// Failures that may say the key or the service no longer works.
bool clears_verified(ErrorCode code) {
    switch (code) {
        case ErrorCode::provider_unavailable:
        case ErrorCode::authentication_failed:
        case ErrorCode::provider_timeout:
        case ErrorCode::provider_failed:
        case ErrorCode::invalid_provider_response: return true;
        default: return false;
    }
}

std::string trimmed(std::string key) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t begin = 0, end = key.size();
    while (begin < end && blank(key[begin])) ++begin;
    while (end > begin && blank(key[end - 1])) --end;
    std::string out = key.substr(begin, end - begin);
    if (!key.empty()) ::explicit_bzero(key.data(), key.size());
    return out;
}

void wipe(std::string& text) {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

}  // namespace

AuthHeader::~AuthHeader() { wipe(value); }

std::optional<AuthHeader> auth_header_for(ProviderId provider, std::string_view key) {
    if (key.empty()) return std::nullopt;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    if (provider == ProviderId::gemini) return AuthHeader("x-goog-api-key", std::string(key), base::sha256(key));
    return AuthHeader("authorization", "Bearer " + std::string(key), base::sha256(key));
}

bool is_retry_worthy(const ApiError& error) {
    if (!error.retryable) return false;
    return error.code == ErrorCode::rate_limited || error.code == ErrorCode::provider_timeout ||
           error.code == ErrorCode::provider_failed;
}

CloudProvider::CloudProvider(ProviderId provider, std::shared_ptr<const credentials::KeySource> keys,
                             std::optional<endpoints::Connection> connection, std::chrono::milliseconds timeout)
    : timeout_(timeout), keys_(std::move(keys)), provider_(provider) {
    if (!connection) return;
    base_url_ = connection->base_url;
    http_client::ClientOptions options;
    options.connect_limit = std::chrono::milliseconds(15'000);
    options.total_limit = timeout;
    options.keepalive = std::chrono::seconds(45);
    options.ca_file = connection->ca_file;
    client_ = http_client::Client::create(std::move(options));
}

std::optional<std::string> CloudProvider::api_key() const {
    if (!keys_) return std::nullopt;
    auto key = keys_->api_key(provider_);
    if (!key) return std::nullopt;
    std::string clean = trimmed(std::move(*key));
    if (clean.empty()) return std::nullopt;
    return clean;
}

std::optional<AuthHeader> CloudProvider::auth_header() const {
    auto key = api_key();
    if (!key) return std::nullopt;
    auto header = auth_header_for(provider_, *key);
    wipe(*key);
    return header;
}

ProviderStatus CloudProvider::status() const {
    ProviderStatus status;
    status.execution_location = ExecutionLocation::cloud;
    status.provider = provider_;
    auto key = api_key();
    status.configured = key.has_value();
    bool flag = false;
    base::Sha256 digest{};
    {
        std::lock_guard lock(verified_mutex_);
        flag = verified_;
        digest = verified_digest_;
    }
    if (flag && key) status.available = base::sha256(*key) == digest;
    if (key) wipe(*key);
    return status;
}

void CloudProvider::set_verified(std::optional<base::Sha256> digest) {
    std::lock_guard lock(verified_mutex_);
    verified_ = digest.has_value();
    verified_digest_ = digest.value_or(base::Sha256{});
}

void CloudProvider::use_ledger(std::shared_ptr<limits::storage::StorageLedger> ledger) {
    std::lock_guard lock(ledger_mutex_);
    ledger_ = std::move(ledger);
}

std::shared_ptr<limits::storage::StorageLedger> CloudProvider::ledger() const {
    std::lock_guard lock(ledger_mutex_);
    return ledger_;
}

rt::Task<api::Result<Transcript>> CloudProvider::transcribe(jobs::OpenedAudio audio, jobs::TranscriptionOptions options) {
    auto self = shared_from_this();
    auto request = request_transcription(self, std::move(audio), std::move(options));
    auto finished = co_await rt::with_timeout(timeout_, std::move(request));
    if (!finished) {
        set_verified(std::nullopt);
        co_return base::fail(ApiError::make(ErrorCode::provider_timeout, std::string(timed_out_message), true));
    }
    api::Result<Transcript> result = std::move(*finished);
    if (result) {
        // Named before it is awaited: g++ 12 may destroy a temporary's captures twice.
        auto read_key = [self] { return self->auth_header(); };
        auto header = co_await rt::blocking(std::move(read_key));
        set_verified(header ? std::optional(header->key_digest) : std::nullopt);
        co_return result;
    }
    if (clears_verified(result.error().code)) set_verified(std::nullopt);
    co_return result;
}

std::vector<ProviderRow> provider_rows(const desktop_settings::CloudEndpoints& endpoints) {
    return {
        {ProviderId::openai, "OPENAI_API_KEY", endpoints.openai},
        {ProviderId::gemini, "GEMINI_API_KEY", endpoints.gemini},
        {ProviderId::grok, "XAI_API_KEY", endpoints.grok},
    };
}

ProviderHandle backend_from_row(const ProviderRow& row, std::shared_ptr<const credentials::KeySource> keys,
                                const std::optional<std::string>& ca_file) {
    std::optional<endpoints::Connection> connection;
    if (endpoints::usable_base(row.base_url) && endpoints::usable_ca_file(ca_file))
        connection = endpoints::Connection{row.base_url, ca_file};
    return std::make_shared<CloudProvider>(row.provider, std::move(keys), std::move(connection), transcription_timeout);
}

ProviderList backends_from_rows(const std::vector<ProviderRow>& rows, std::shared_ptr<const credentials::KeySource> keys,
                                const std::optional<std::string>& ca_file) {
    ProviderList list;
    list.reserve(rows.size());
    for (const auto& row : rows) list.push_back(backend_from_row(row, keys, ca_file));
    return list;
}

ProviderList ProviderRegistry::from_environment(const limits::setting::Environment& env, rt::Executor executor) {
    std::shared_ptr<const credentials::KeySource> keys;
    try {
        auto state = rt::block_on(executor, desktop_settings::shared_state());
        if (state && (*state)->credentials) keys = (*state)->credentials;
    } catch (...) {
    }
    if (!keys) keys = std::make_shared<credentials::EnvironmentKeys>(env);
    const auto configured = endpoints::read(env);
    return backends_from_rows(provider_rows(configured), std::move(keys), configured.tls_ca_file);
}

void attach_ledger(const ProviderList& list, const std::shared_ptr<limits::storage::StorageLedger>& ledger) {
    for (const auto& provider : list)
        if (auto cloud = std::dynamic_pointer_cast<CloudProvider>(provider)) cloud->use_ledger(ledger);
}

}  // namespace providers::cloud
