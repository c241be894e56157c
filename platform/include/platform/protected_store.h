#pragma once
// Small secrets (provider API keys, the account session) sealed for the current user.
//
// Each user has one random 32-byte key, kept in a key store (the system keyring in the program, an
// in-memory one in tests) and created by the first protect that finds none. A sealed blob is
//   format_version (1 byte) | nonce (24 random bytes) | XChaCha20-Poly1305 ciphertext and tag,
// with `label` as associated data. Without a key store that answers, nothing is sealed or opened: there is
// no plain-text or built-in-key fallback.
//
// The system keyring is reached over D-Bus and its calls block: callers run protect and unprotect on the
// blocking pool, never on the GTK main loop or an Asio executor.
#include "base/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using SealingKey = std::array<std::uint8_t, 32>;

// Where the user's sealing key lives. Implementations are safe to call from any thread.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The kept key; nothing when none is kept; an error when the store does not answer, is locked, or
    // holds something that is not a key.
    virtual base::IoResult<std::optional<SealingKey>> find_key() = 0;
    // Keeps `candidate` unless a key is kept already (also by another process meanwhile), and gives the key
    // kept afterwards, so that two first protects never seal under different keys.
    virtual base::IoResult<SealingKey> keep_first_key(const SealingKey& candidate) = 0;
};

// The key in the session's Secret Service (the system keyring), through libsecret. Never prompts: a locked
// keyring or a missing default collection is a failure.
KeyStore& system_keyring();

namespace protected_store {

// Bound into every blob: data sealed under another label does not open here.
inline constexpr std::string_view label = "velloran-sorvane-protect-1";
static_assert(label.size() == 26);

inline constexpr std::uint8_t format_version = 1;

// Largest input accepted in either direction; longer input gives nothing without asking the key store.
inline constexpr std::uint64_t max_input_bytes = 0xFFFF'FFFFu;

// Seals (protect = true) or opens `data`. Nothing on any failure, with no detail: too long an input, no
// key store answering, no key kept (when opening), or a blob that is damaged or was sealed under another
// key or label.
std::optional<std::string> dpapi_transform(std::string_view data, bool protect, KeyStore& keys = system_keyring());

inline std::optional<std::string> protect(std::string_view data, KeyStore& keys = system_keyring()) {
    return dpapi_transform(data, true, keys);
}

inline std::optional<std::string> unprotect(std::string_view data, KeyStore& keys = system_keyring()) {
    return dpapi_transform(data, false, keys);
}

}  // namespace protected_store
}  // namespace platform
