#pragma once
// The cloud transcription backends: one CloudProvider per speech service (OpenAI, Gemini, xAI),
// shared by every job task, built once when the runtime opens and listed ahead of the local
// engine. Each holds its base address, its own HTTP client (absent when the configured address or
// CA file cannot make one), the shared key source, whether the current key has been seen to work,
// and what its Gemini file route remembers.
//
// Key reads may wait on the keyring: status() and the key lookups block, so callers on an
// executor ask them on the blocking pool (the request does so itself).
#include "api_error.h"
#include "base/digest.h"
#include "desktop_settings/endpoints.h"
#include "http_client/client.h"
#include "limits/setting.h"
#include "limits/storage.h"
#include "providers/cloud/endpoints.h"
#include "providers/cloud/gemini_files.h"
#include "providers/cloud/key_source.h"
#include "providers/provider.h"
#include "runtime/runtime.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace providers::cloud {

// The request's time-out and the HTTP client's whole-exchange limit.
inline constexpr std::chrono::milliseconds transcription_timeout{180'000};
inline constexpr std::string_view timed_out_message = "Cloud transcription timed out. Retry the saved recording.";

// The header that carries the key (`x-goog-api-key` for Gemini, `authorization` otherwise), its
// value, and the key's digest. The value is wiped when it goes.
struct AuthHeader {
    std::string name;
    std::string value;
    base::Sha256 key_digest{};

    AuthHeader() = default;
    AuthHeader(std::string n, std::string v, base::Sha256 d) : name(std::move(n)), value(std::move(v)), key_digest(d) {}
    AuthHeader(AuthHeader&&) noexcept = default;
    AuthHeader& operator=(AuthHeader&&) noexcept = default;
    AuthHeader(const AuthHeader&) = default;
    AuthHeader& operator=(const AuthHeader&) = default;
    ~AuthHeader();

    // "name: value", for the HTTP request.
    std::string line() const { return name + ": " + value; }
};

// The header for `key`: nothing for an empty key or one with a byte outside visible ASCII other
// than tab.
std::optional<AuthHeader> auth_header_for(ProviderId provider, std::string_view key);

// True for a retryable rate_limited, provider_timeout or provider_failed error; the backend's
// state plays no part.
bool is_retry_worthy(const api::ApiError& error);

class CloudProvider final : public TranscriptionProvider, public std::enable_shared_from_this<CloudProvider> {
public:
    // The client is built from `connection` (connect 15 s, the whole exchange `timeout`, keep-alive
    // 45 s, no redirects, the CA file when given); none when there is no connection or building
    // fails, and every request then says "Cloud HTTP client could not initialize.".
    CloudProvider(ProviderId provider, std::shared_ptr<const credentials::KeySource> keys,
                  std::optional<endpoints::Connection> connection, std::chrono::milliseconds timeout = transcription_timeout);

    // Blocking (reads the key).
    ProviderStatus status() const override;
    ProviderId provider_id() const override { return provider_; }
    bool retry_automatically(const api::ApiError& error) const override { return is_retry_worthy(error); }
    bool ready() const override { return true; }
    void clear_caches() override {}
    // The request under the backend's deadline; a success marks the key in use as verified, a
    // failure that may concern the key or the service clears it.
    rt::Task<api::Result<Transcript>> transcribe(jobs::OpenedAudio audio, jobs::TranscriptionOptions options) override;

    // The key source's key, trimmed; nothing when empty. Blocking.
    std::optional<std::string> api_key() const;
    // Blocking.
    std::optional<AuthHeader> auth_header() const;

    // Where the request reserves room for its 16 kHz copy; without one no copy is made.
    void use_ledger(std::shared_ptr<limits::storage::StorageLedger> ledger);
    std::shared_ptr<limits::storage::StorageLedger> ledger() const;

    ProviderId provider() const { return provider_; }
    const std::string& base_url() const { return base_url_; }
    const std::optional<http_client::Client>& client() const { return client_; }
    const std::shared_ptr<GeminiFileState>& gemini_files() const { return gemini_files_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    void set_verified(std::optional<base::Sha256> digest);

    std::string base_url_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<const credentials::KeySource> keys_;
    std::optional<http_client::Client> client_;
    std::shared_ptr<GeminiFileState> gemini_files_ = std::make_shared<GeminiFileState>();
    ProviderId provider_;

    mutable std::mutex verified_mutex_;
    bool verified_ = false;
    base::Sha256 verified_digest_{};

    mutable std::mutex ledger_mutex_;
    std::shared_ptr<limits::storage::StorageLedger> ledger_;
};

// One row of the backend table: the provider, its key variable and its base address.
struct ProviderRow {
    ProviderId provider = ProviderId::openai;
    std::string_view key_variable;
    std::string base_url;
};

// openai, gemini, grok, in that order, with the configured base addresses.
std::vector<ProviderRow> provider_rows(const desktop_settings::CloudEndpoints& endpoints);

// A backend for the row with the shared key source. Blocking (the CA file is looked at).
ProviderHandle backend_from_row(const ProviderRow& row, std::shared_ptr<const credentials::KeySource> keys,
                                const std::optional<std::string>& ca_file);

// The backends of the rows, in row order.
ProviderList backends_from_rows(const std::vector<ProviderRow>& rows, std::shared_ptr<const credentials::KeySource> keys,
                                const std::optional<std::string>& ca_file);

struct ProviderRegistry {
    // The three cloud backends over the settings state's credential store, or over the
    // environment alone when the state cannot open; endpoints and CA file from `env`. Run it on
    // the blocking pool: it waits for the settings state on `executor`.
    static ProviderList from_environment(const limits::setting::Environment& env, rt::Executor executor);
};

// The cloud backends of a list get the runtime's storage ledger.
void attach_ledger(const ProviderList& list, const std::shared_ptr<limits::storage::StorageLedger>& ledger);

}  // namespace providers::cloud
