#include "providers/cloud/credentials.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace providers::cloud::credentials {
namespace {

void wipe(std::string& text) {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

// A buffer that holds key material: wiped however the read ends.
struct WipedText {
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipe(text); }
};

// The code point at `at` of valid UTF-8, and its length.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
    return value;
}

bool valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            least = 0x10000;
        } else {
            return false;
        }
        if (at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
        std::size_t decoded = 0;
        const char32_t value = code_point_at(text, at, decoded);
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        at += length;
    }
    return true;
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!white_space(code_point_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!white_space(code_point_at(text, start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The whole file, or how reading it ended. Never follows a final symbolic link (ELOOP is
// unreadable) and never blocks on a FIFO planted in its place.
FileState read_whole(const std::filesystem::path& path, std::string& into) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileState::absent : FileState::unreadable;
    struct stat info {};
    FileState state = FileState::key;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max_file_bytes) {
        state = FileState::unreadable;
    } else {
        into.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t filled = 0;
        while (true) {
            if (filled == into.size()) {
                // Grew while being read: more than a key file holds is refused.
                if (into.size() > max_file_bytes) {
                    state = FileState::unreadable;
                    break;
                }
                into.resize(into.size() * 2);
            }
            const ssize_t got = ::read(fd, into.data() + filled, into.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                state = FileState::unreadable;
                break;
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        into.resize(filled);
    }
    ::close(fd);
    return state;
}

}  // namespace

std::optional<std::string_view> env_var_name(ProviderId provider) {
    switch (provider) {
        case ProviderId::openai: return "OPENAI_API_KEY";
        case ProviderId::gemini: return "GEMINI_API_KEY";
        case ProviderId::grok: return "XAI_API_KEY";
        case ProviderId::openrouter: return "OPENROUTER_API_KEY";
        case ProviderId::local: break;
    }
    return std::nullopt;
}

std::optional<std::string_view> file_name(ProviderId provider) {
    switch (provider) {
        case ProviderId::openai: return "openai.cred";
        case ProviderId::gemini: return "gemini.cred";
        case ProviderId::grok: return "grok.cred";
        case ProviderId::openrouter: return "openrouter.cred";
        case ProviderId::local: break;
    }
    return std::nullopt;
}

std::optional<std::string> normalize_key(std::string bytes) {
    std::optional<std::string> key;
    if (valid_utf8(bytes)) {
        const std::string_view trimmed = trim_white_space(bytes);
        bool usable = !trimmed.empty() && trimmed.size() <= max_key_bytes;
        for (const char c : trimmed) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) usable = false;
        }
        if (usable) key.emplace(trimmed);
    }
    wipe(bytes);
    return key;
}

CredFile read_cred_file(const std::filesystem::path& folder, ProviderId provider, platform::KeyStore& keys) {
    const auto name = file_name(provider);
    if (!name) return {};
    WipedText content;
    const FileState read = read_whole(folder / *name, content.text);
    if (read != FileState::key) return {read, {}};
    const std::string_view bytes(content.text);
    if (bytes.size() < file_magic.size() || bytes.substr(0, file_magic.size()) != file_magic)
        return {FileState::unreadable, {}};
    WipedText plain;
    auto opened = platform::protected_store::unprotect(bytes.substr(file_magic.size()), keys);
    if (!opened) return {FileState::unreadable, {}};
    plain.text = std::move(*opened);
    auto key = normalize_key(std::move(plain.text));
    if (!key) return {FileState::unreadable, {}};
    return {FileState::key, std::move(*key)};
}

std::optional<std::string> environment_key(const limits::setting::Environment& env, ProviderId provider) {
    const auto variable = env_var_name(provider);
    if (!variable) return std::nullopt;
    auto value = env.get(*variable);
    if (!value) return std::nullopt;
    return normalize_key(std::move(*value));
}

CredentialStore::CredentialStore(std::filesystem::path folder, const limits::setting::Environment& env,
                                 platform::KeyStore& keys)
    : folder_(std::move(folder)), env_(&env), keys_(&keys) {}

std::optional<FoundKey> CredentialStore::lookup(ProviderId provider) const {
    if (auto key = environment_key(*env_, provider)) return FoundKey{std::move(*key), CredentialSource::environment};
    auto file = read_cred_file(folder_, provider, *keys_);
    if (file.state != FileState::key) return std::nullopt;
    return FoundKey{std::move(file.key), CredentialSource::protected_store};
}

CredentialSource CredentialStore::protected_file(ProviderId provider) const {
    auto file = read_cred_file(folder_, provider, *keys_);
    wipe(file.key);
    return file.state == FileState::unreadable ? CredentialSource::unreadable : CredentialSource::absent;
}

std::optional<std::string> EnvironmentKeys::api_key(ProviderId provider) const {
    return environment_key(*env_, provider);
}

std::optional<FoundKey> lookup(const desktop_settings::CredentialLookup& store, ProviderId provider) {
    return store.lookup(provider);
}

CredentialSource status(const desktop_settings::CredentialLookup& store, ProviderId provider) {
    if (auto found = store.lookup(provider)) {
        wipe(found->key);
        return found->source;
    }
    return store.protected_file(provider) == CredentialSource::unreadable ? CredentialSource::unreadable
                                                                           : CredentialSource::absent;
}

}  // namespace providers::cloud::credentials
