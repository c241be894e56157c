#include "shell/url.h"

#include "platform/shell.h"

#include <algorithm>
#include <cctype>

namespace shell::url {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool has_forbidden_bytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
    if (text.empty() || has_forbidden_bytes(text)) return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(text[i], i == 0)) return std::nullopt;

    Url url;
    url.scheme = lowered(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        url.has_authority = true;
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            if (const auto sep = userinfo.find(':'); sep != std::string_view::npos) {
                url.username = std::string(userinfo.substr(0, sep));
                url.password = std::string(userinfo.substr(sep + 1));
                url.has_password = true;
            } else {
                url.username = std::string(userinfo);
            }
        }
        std::string_view host = authority;
        if (!host.empty() && host.front() == '[') {
            const auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            const auto after = host.substr(close + 1);
            if (!after.empty() && after.front() != ':') return std::nullopt;
            if (!after.empty()) {
                const auto port = after.substr(1);
                if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return std::nullopt;
                if (!port.empty()) url.port = std::string(port);
            }
            host = host.substr(0, close + 1);
        } else if (const auto sep = host.rfind(':'); sep != std::string_view::npos) {
            const auto port = host.substr(sep + 1);
            if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            if (!port.empty()) url.port = std::string(port);
            host = host.substr(0, sep);
        }
        url.host = lowered(host);
    }
    url.path = std::string(rest);
    return url;
}

bool is_trusted_origin(const Url& url) {
    return url.scheme == platform::shell::scheme && url.has_authority && url.host == platform::shell::host &&
           url.username.empty() && !url.has_password && !url.port;
}

bool is_trusted_origin(std::string_view text) {
    const auto url = parse(text);
    return url && is_trusted_origin(*url);
}

bool is_trusted_page(std::string_view window_label, std::string_view address) {
    const auto url = parse(address);
    if (!url || !is_trusted_origin(*url)) return false;
    if (window_label == "main") return url->path.empty() || url->path == "/" || url->path == "/index.html";
    if (window_label == "overlay") return url->path == "/desktop-overlay.html";
    if (window_label == "tray-menu") return url->path == "/desktop-tray.html";
    return false;
}

bool is_page_download(std::string_view address) {
    const auto url = parse(address);
    if (!url) return false;
    if (url->scheme == "data") return true;
    if (url->scheme != "blob") return false;
    // A blob's address is the origin that made it, then its id.
    const auto inner = parse(address.substr(address.find(':') + 1));
    return inner && is_trusted_origin(*inner) && !inner->path.empty() && inner->path != "/";
}

std::string_view path_of_address(std::string_view address, std::string_view* query) {
    auto rest = address;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest = rest.substr(scheme_end + 3);
        const auto slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        rest = rest.substr(colon + 1);
    }
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (query) *query = {};
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        if (query) *query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    return rest;
}

std::string page_address(std::string_view path) {
    std::string out(platform::shell::origin);
    if (path.empty() || path.front() != '/') out += '/';
    out += path;
    return out;
}

}  // namespace shell::url
