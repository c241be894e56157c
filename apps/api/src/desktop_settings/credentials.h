#pragma once
// Cloud provider keys as the setup status sees them: where each provider's key comes from, and the
// outcome of the last credential check of that very key. The key lookup is the cloud providers'
// credential store (providers::cloud::credentials::CredentialStore).
#include "base/digest.h"
#include "json_records/descriptor.h"
#include "providers/cloud/key_source.h"
#include "providers/records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_settings {

enum class CredentialSource : std::uint8_t { absent, environment, protected_store, unreadable };

struct FoundKey {
    std::string key;  // never logged, never answered
    CredentialSource source = CredentialSource::environment;
};

// providers::cloud::credentials over the protected-store folder State/credentials; as a key
// source it answers the lookup's key without its source.
class CredentialLookup : public providers::cloud::credentials::KeySource {
public:
    // The key the provider would use (environment first, then the protected file), normalised.
    virtual std::optional<FoundKey> lookup(providers::ProviderId provider) const = 0;
    // The provider's protected file read directly: unreadable when it is there but cannot be read or
    // unprotected, absent otherwise.
    virtual CredentialSource protected_file(providers::ProviderId provider) const = 0;

    std::optional<std::string> api_key(providers::ProviderId provider) const final {
        auto found = lookup(provider);
        if (!found) return std::nullopt;
        return std::move(found->key);
    }
};

enum class CheckOutcome : std::uint8_t { accepted, rejected, unreachable };

// The last check of a provider's key; the digest ties it to the key that was tested.
struct CloudCheck {
    CheckOutcome outcome = CheckOutcome::accepted;
    std::uint64_t checked_at_ms = 0;
    base::Sha256 key_sha256{};  // never written out

    bool operator==(const CloudCheck&) const = default;
};

// Written by the credential check, read by the setup status; one short lock, held for a copy.
class CloudChecks {
public:
    void record(providers::ProviderId provider, CloudCheck check);
    // The kept check of `provider` only when it was made with exactly `key`; the local provider
    // has none.
    std::optional<CloudCheck> recorded(providers::ProviderId provider, std::string_view key) const;

private:
    mutable std::mutex mutex_;
    std::map<providers::ProviderId, CloudCheck> checks_;
};

}  // namespace desktop_settings

namespace json_records {

template <>
inline constexpr auto enum_words<desktop_settings::CredentialSource> =
    words("CredentialSource", {"absent", "environment", "protected_store", "unreadable"});

template <>
inline constexpr auto enum_words<desktop_settings::CheckOutcome> =
    words("CheckOutcome", {"accepted", "rejected", "unreachable"});

// The key's digest stays in memory.
template <>
inline constexpr auto record_fields<desktop_settings::CloudCheck> = record<desktop_settings::CloudCheck>(
    "CloudCheck", field("outcome", &desktop_settings::CloudCheck::outcome),
    field("checked_at_ms", &desktop_settings::CloudCheck::checked_at_ms));

}  // namespace json_records
