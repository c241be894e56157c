#pragma once
// Provider API keys: from the provider's environment variable first, else from its protected key
// file State/credentials/<provider>.cred, which the desktop's key entry writes:
//   the 8 bytes "KTCRED1\n", then a platform::protected_store blob of the key's UTF-8 bytes.
// A file that is missing (or whose folder is) is absent; any other failure to read or open it
// (no permission, a symbolic link, a locked or missing keyring, a damaged or foreign blob, a key
// that does not normalise) makes it unreadable. There is never a plain-text fallback.
//
// Nothing is cached: every call reads the environment and the file again. Opening a file asks the
// keyring over D-Bus, so callers on an executor read keys on the blocking pool. Keys are never
// logged and never part of an error.
#include "desktop_settings/credentials.h"
#include "limits/setting.h"
#include "platform/protected_store.h"
#include "providers/cloud/key_source.h"
#include "providers/records.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace providers::cloud::credentials {

using desktop_settings::CredentialSource;
using desktop_settings::FoundKey;

inline constexpr std::string_view file_magic = "KTCRED1\n";
static_assert(file_magic.size() == 8);
inline constexpr std::size_t max_key_bytes = 512;
// A key file is a few hundred bytes; anything far larger is refused unread.
inline constexpr std::uint64_t max_file_bytes = 64 * 1024;

// OPENAI_API_KEY, GEMINI_API_KEY, XAI_API_KEY, OPENROUTER_API_KEY; none for local.
std::optional<std::string_view> env_var_name(ProviderId provider);
// openai.cred, gemini.cred, grok.cred, openrouter.cred; none for local.
std::optional<std::string_view> file_name(ProviderId provider);

// The key as it is used: valid UTF-8, Unicode white space trimmed from both ends, then 1 to 512
// bytes of ASCII without control characters. Nothing otherwise. The input is wiped.
std::optional<std::string> normalize_key(std::string bytes);

enum class FileState : std::uint8_t { key, absent, unreadable };

struct CredFile {
    FileState state = FileState::absent;
    std::string key;  // only with FileState::key

    bool operator==(const CredFile&) const = default;
};

// Blocking: the provider's key file in `folder`, opened without following a final symbolic link
// and unprotected through `keys`.
CredFile read_cred_file(const std::filesystem::path& folder, ProviderId provider, platform::KeyStore& keys);

// The store of the settings state, on State/credentials: the key lookup of the setup status and
// the credential check, and the key source of the cloud backends. The environment and key store
// must outlive it.
class CredentialStore final : public desktop_settings::CredentialLookup {
public:
    explicit CredentialStore(std::filesystem::path folder,
                             const limits::setting::Environment& env = limits::setting::process_environment(),
                             platform::KeyStore& keys = platform::system_keyring());

    // Environment first, then the protected file.
    std::optional<FoundKey> lookup(ProviderId provider) const override;
    // unreadable when read_cred_file says so, absent otherwise.
    CredentialSource protected_file(ProviderId provider) const override;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    const limits::setting::Environment* env_;
    platform::KeyStore* keys_;
};

// The environment variable alone, for backends that have no settings state.
class EnvironmentKeys final : public KeySource {
public:
    explicit EnvironmentKeys(const limits::setting::Environment& env = limits::setting::process_environment())
        : env_(&env) {}
    std::optional<std::string> api_key(ProviderId provider) const override;

private:
    const limits::setting::Environment* env_;
};

// The normalised key of the provider's environment variable, if any.
std::optional<std::string> environment_key(const limits::setting::Environment& env, ProviderId provider);

std::optional<FoundKey> lookup(const desktop_settings::CredentialLookup& store, ProviderId provider);

// The lookup's source when it finds a key; otherwise unreadable when the protected file is, else
// absent (so an invalid environment variable with no file is absent).
CredentialSource status(const desktop_settings::CredentialLookup& store, ProviderId provider);

}  // namespace providers::cloud::credentials
