#include "shell/app_context.h"

#include <algorithm>

namespace shell {

bool builtin_allowed(std::string_view plugin, std::string_view command, std::string_view window_label,
                     PageContext page) {
    if (page != PageContext::local) return false;
    if (std::find(capability_windows.begin(), capability_windows.end(), window_label) == capability_windows.end())
        return false;
    return std::any_of(desktop_capability.begin(), desktop_capability.end(), [&](const BuiltinGrant& grant) {
        return grant.plugin == plugin && grant.command == command;
    });
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string scripts = "script-src 'self'";
    for (const auto hash : script_hashes) {
        if (hash.empty()) continue;
        scripts += ' ';
        scripts += hash;
    }
    // The command channel is the shell's script message handler, which needs no address, so
    // connect-src names the pages' origin alone. Frames of the own origin are allowed for the
    // settings dialog's panel preview.
    const std::string_view directives[] = {
        "default-src 'self'",
        scripts,
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data:",
        "font-src 'self'",
        "media-src 'self' blob:",
        "connect-src 'self'",
        "object-src 'none'",
        "frame-src 'self'",
        "base-uri 'none'",
        "form-action 'none'",
    };
    std::string policy;
    for (const auto directive : directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
    }
    return policy;
}

AppContext make_app_context(const pages::Table& pages) {
    AppContext context;
    context.pages = &pages;
    context.content_security_policy = content_security_policy(pages.script_hashes);
    return context;
}

}  // namespace shell
