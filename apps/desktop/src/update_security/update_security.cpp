#include "update_security/update_security.h"

#include "update_security/update_host.h"

#include <algorithm>

namespace update_security {
namespace {

char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "%2e" in either case reads as "."; a segment of only dots, so read, is a dot segment.
bool dot_segment(std::string_view segment) {
    std::size_t dots = 0;
    for (std::size_t i = 0; i < segment.size();) {
        if (segment[i] == '.') {
            ++dots;
            ++i;
        } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' && folded(segment[i + 2]) == 'e') {
            ++dots;
            i += 3;
        } else {
            return false;
        }
    }
    return dots == 1 || dots == 2;
}

bool escaped_separator(std::string_view segment) {
    for (std::size_t i = 0; i + 2 < segment.size(); ++i) {
        if (segment[i] != '%') continue;
        const char a = segment[i + 1];
        const char b = folded(segment[i + 2]);
        if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) return true;
    }
    return false;
}

bool plain_path(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) return false;
    // After the leading "/": every segment up to the end.
    std::string_view rest = path.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        if (segment.empty() || dot_segment(segment) || escaped_separator(segment)) return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

bool port_443(const shell::url::Url& url) {
    if (!url.port) return true;
    const auto& digits = *url.port;
    const auto first = digits.find_first_not_of('0');
    return first != std::string::npos && digits.substr(first) == "443";
}

}  // namespace

std::string_view update_host() { return configured_update_host; }

base::Expected<shell::url::Url, std::string> check_destination(std::string_view address) {
    return check_destination(address, update_host());
}

base::Expected<shell::url::Url, std::string> check_destination(std::string_view address, std::string_view host) {
    auto url = shell::url::parse(address);
    if (!url) return base::fail(std::string(unauthenticated_message));
    std::string wanted(host);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), folded);
    const bool approved = url->has_authority && url->scheme == "https" && !wanted.empty() && url->host == wanted && port_443(*url) &&
                          url->username.empty() && !url->has_password && !url->query && !url->fragment &&
                          url->path.rfind("/tamble/", 0) == 0 && plain_path(url->path);
    if (!approved) return base::fail(std::string(unapproved_destination_message));
    return std::move(*url);
}

}  // namespace update_security
