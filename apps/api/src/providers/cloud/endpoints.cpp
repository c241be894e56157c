#include "providers/cloud/endpoints.h"

#include <charconv>
#include <cstdint>

#include <sys/stat.h>

namespace providers::cloud::endpoints {
namespace {

bool digits_only(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool usable_port(std::string_view text) {
    if (!digits_only(text) || text.size() > 5) return false;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value >= 1 && value <= 65535;
}

bool loopback_ipv4(std::string_view host) {
    int octets = 0;
    bool first_is_127 = false;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view octet = host.substr(0, dot);
        if (!digits_only(octet) || octet.size() > 3) return false;
        unsigned value = 0;
        std::from_chars(octet.data(), octet.data() + octet.size(), value);
        if (value > 255) return false;
        if (octets == 0) first_is_127 = value == 127;
        ++octets;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return octets == 4 && first_is_127;
}

bool host_name(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return true;
}

bool ipv6_literal(std::string_view inside) {
    if (inside.empty()) return false;
    for (const char c : inside) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.') return false;
    }
    return true;
}

}  // namespace

desktop_settings::CloudEndpoints read(const limits::setting::Environment& env) {
    desktop_settings::CloudEndpoints endpoints;
    if (auto value = env.get(openai_variable)) endpoints.openai = std::move(*value);
    if (auto value = env.get(gemini_variable)) endpoints.gemini = std::move(*value);
    if (auto value = env.get(xai_variable)) endpoints.grok = std::move(*value);
    if (auto value = env.get(openrouter_variable)) endpoints.openrouter = std::move(*value);
    if (auto value = env.get(ca_file_variable)) endpoints.tls_ca_file = std::move(*value);
    return endpoints;
}

std::optional<std::string> base_for(const desktop_settings::CloudEndpoints& endpoints, ProviderId provider) {
    switch (provider) {
        case ProviderId::openai: return endpoints.openai;
        case ProviderId::gemini: return endpoints.gemini;
        case ProviderId::grok: return endpoints.grok;
        case ProviderId::openrouter: return endpoints.openrouter;
        case ProviderId::local: break;
    }
    return std::nullopt;
}

bool usable_base(std::string_view url) {
    for (const char c : url)
        if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '\\') return false;
    bool secure = false;
    if (url.starts_with("https://")) {
        secure = true;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return false;
    }
    if (url.ends_with('/')) return false;
    const std::string_view authority = url.substr(0, url.find('/'));
    if (authority.find('@') != std::string_view::npos) return false;

    std::string_view host = authority;
    std::string_view port;
    bool loopback = false;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || !ipv6_literal(host.substr(1, close - 1))) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (!usable_port(port)) return false;
        }
        loopback = host.substr(0, close + 1) == "[::1]";
    } else {
        if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (!usable_port(port)) return false;
        }
        if (!host_name(host)) return false;
        loopback = host == "localhost" || loopback_ipv4(host);
    }
    return secure || loopback;
}

bool usable_ca_file(const std::optional<std::string>& file) {
    if (!file) return true;
    if (file->empty() || file->front() != '/' || file->find('\0') != std::string::npos) return false;
    struct stat info {};
    return ::stat(file->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<Connection> connection(const desktop_settings::CloudEndpoints& endpoints, ProviderId provider) {
    auto base = base_for(endpoints, provider);
    if (!base || !usable_base(*base) || !usable_ca_file(endpoints.tls_ca_file)) return std::nullopt;
    return Connection{std::move(*base), endpoints.tls_ca_file};
}

}  // namespace providers::cloud::endpoints
