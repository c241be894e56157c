#include "platform/protected_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <sodium.h>

namespace platform {
namespace {

// ---- Sealing: the blob format, written once for every key store ----

constexpr std::size_t nonce_bytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_bytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t header_bytes = 1 + nonce_bytes;
static_assert(nonce_bytes == 24 && crypto_aead_xchacha20poly1305_ietf_KEYBYTES == sizeof(SealingKey));

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Wipes the key copy it holds when the call ends.
struct KeyCopy {
    SealingKey bytes{};
    ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::optional<std::string> seal_blob(std::string_view plain, const SealingKey& key) {
    std::string blob(header_bytes + plain.size() + tag_bytes, '\0');
    blob[0] = static_cast<char>(protected_store::format_version);
    unsigned char* nonce = bytes_of(blob) + 1;
    randombytes_buf(nonce, nonce_bytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(bytes_of(blob) + header_bytes, &written, bytes_of(plain),
                                                   plain.size(), bytes_of(protected_store::label),
                                                   protected_store::label.size(), nullptr, nonce, key.data()) != 0) {
        return std::nullopt;
    }
    blob.resize(header_bytes + written);
    return blob;
}

bool looks_sealed(std::string_view blob) {
    return blob.size() >= header_bytes + tag_bytes &&
           static_cast<std::uint8_t>(blob[0]) == protected_store::format_version;
}

std::optional<std::string> open_blob(std::string_view blob, const SealingKey& key) {
    std::string plain(blob.size() - header_bytes - tag_bytes, '\0');
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            bytes_of(plain), &written, nullptr, bytes_of(blob) + header_bytes, blob.size() - header_bytes,
            bytes_of(protected_store::label), protected_store::label.size(), bytes_of(blob) + 1, key.data()) != 0) {
        return std::nullopt;
    }
    plain.resize(written);
    return plain;
}

// The kept key, or a new random one kept first (another caller's key wins if it got there before).
bool key_for_protect(KeyStore& keys, KeyCopy& key) {
    auto found = keys.find_key();
    if (!found) return false;
    if (*found) {
        key.bytes = **found;
        return true;
    }
    KeyCopy candidate;
    randombytes_buf(candidate.bytes.data(), candidate.bytes.size());
    auto kept = keys.keep_first_key(candidate.bytes);
    if (!kept) return false;
    key.bytes = *kept;
    return true;
}

// ---- The system keyring ----

const SecretSchema key_schema = {
    "com.velloran.sorvane.ProtectedStore",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};
constexpr const char* key_purpose = "sealing-key";
constexpr const char* key_item_label = "Velloran Sorvane protected data key";

struct AttributesDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

Attributes key_attributes() {
    return Attributes(secret_attributes_build(&key_schema, "purpose", key_purpose, nullptr));
}

// Another process of the same user creating the key at the same moment waits here; without a runtime
// folder only this process's threads are kept in order.
class SessionLock {
public:
    SessionLock() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] != '/') return;
        const std::string name = std::string(runtime) + "/com.velloran.sorvane.keyring.lock";
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    ~SessionLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

class SecretServiceKeyStore final : public KeyStore {
public:
    base::IoResult<std::optional<SealingKey>> find_key() override {
        g_autoptr(SecretService) service = connect();
        if (service == nullptr) return base::fail(std::make_error_code(std::errc::host_unreachable));
        return find_in(service);
    }

    base::IoResult<SealingKey> keep_first_key(const SealingKey& candidate) override {
        std::lock_guard guard(create_mutex_);
        SessionLock session_lock;
        g_autoptr(SecretService) service = connect();
        if (service == nullptr) return base::fail(std::make_error_code(std::errc::host_unreachable));
        auto found = find_in(service);
        if (!found) return base::fail(found.error());
        if (*found) return **found;
        if (auto stored = store_in(service, candidate); !stored) return base::fail(stored.error());
        return candidate;
    }

private:
    static SecretService* connect() {
        g_autoptr(GError) error = nullptr;
        return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    }

    // Searched over every collection without unlocking: a locked key is an error, never a missing one,
    // so that a new key never replaces it.
    static base::IoResult<std::optional<SealingKey>> find_in(SecretService* service) {
        Attributes attributes = key_attributes();
        g_autoptr(GError) error = nullptr;
        GList* items = secret_service_search_sync(service, &key_schema, attributes.get(),
                                                  static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                                                 SECRET_SEARCH_LOAD_SECRETS),
                                                  nullptr, &error);
        if (error != nullptr) return base::fail(std::make_error_code(std::errc::io_error));
        if (items == nullptr) return std::optional<SealingKey>{};

        // Only locked items found: the key exists but cannot be read now.
        base::IoResult<std::optional<SealingKey>> result =
            base::fail(std::make_error_code(std::errc::permission_denied));
        for (GList* entry = items; entry != nullptr; entry = entry->next) {
            auto* item = static_cast<SecretItem*>(entry->data);
            if (secret_item_get_locked(item)) continue;
            g_autoptr(SecretValue) value = secret_item_get_secret(item);
            if (value == nullptr) continue;
            gsize length = 0;
            const gchar* secret = secret_value_get(value, &length);
            if (length != sizeof(SealingKey)) {
                result = base::fail(std::make_error_code(std::errc::bad_message));
                continue;
            }
            SealingKey key{};
            std::memcpy(key.data(), secret, key.size());
            result = std::optional<SealingKey>(key);
            sodium_memzero(key.data(), key.size());
            break;
        }
        g_list_free_full(items, g_object_unref);
        return result;
    }

    // Kept in the default collection, which must exist and be unlocked: unlocking or creating one would
    // prompt the user.
    static base::IoResult<void> store_in(SecretService* service, const SealingKey& key) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        if (error != nullptr) return base::fail(std::make_error_code(std::errc::io_error));
        if (collection == nullptr) return base::fail(std::make_error_code(std::errc::no_such_file_or_directory));
        if (secret_collection_get_locked(collection)) {
            return base::fail(std::make_error_code(std::errc::permission_denied));
        }

        Attributes attributes = key_attributes();
        g_autoptr(SecretValue) value =
            secret_value_new(reinterpret_cast<const gchar*>(key.data()), key.size(), "application/octet-stream");
        g_autoptr(SecretItem) item = secret_item_create_sync(collection, &key_schema, attributes.get(), key_item_label,
                                                             value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
        if (item == nullptr) return base::fail(std::make_error_code(std::errc::io_error));
        return {};
    }

    std::mutex create_mutex_;
};

}  // namespace

KeyStore& system_keyring() {
    static SecretServiceKeyStore keyring;
    return keyring;
}

namespace protected_store {

std::optional<std::string> dpapi_transform(std::string_view data, bool protect, KeyStore& keys) {
    if (data.size() > max_input_bytes) return std::nullopt;
    if (!sodium_ready()) return std::nullopt;
    if (!protect && !looks_sealed(data)) return std::nullopt;

    KeyCopy key;
    if (protect) {
        if (!key_for_protect(keys, key)) return std::nullopt;
        return seal_blob(data, key.bytes);
    }
    auto found = keys.find_key();
    if (!found || !*found) return std::nullopt;
    key.bytes = **found;
    return open_blob(data, key.bytes);
}

}  // namespace protected_store
}  // namespace platform
