#pragma once
// The outermost layer of the API router: six fixed headers on every answer that forbid caching,
// content sniffing, framing by other origins, referrers and camera or location use, and confine
// what a page served by the API may load.
#include "http/router.h"

#include <array>
#include <string_view>
#include <utility>

namespace api {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> security_header_values = {{
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"content-security-policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src "
     "'self'; media-src 'self' blob:; connect-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action "
     "'self'; frame-src 'self'; frame-ancestors 'self'"},
    {"x-frame-options", "SAMEORIGIN"},
    {"referrer-policy", "no-referrer"},
    {"permissions-policy", "microphone=(self), camera=(), geolocation=()"},
}};

// Replaces whatever values the answer has under the six names with the fixed ones.
void apply_security_headers(http::Headers& headers);

// The layer: passes the request on untouched and marks the answer.
http::Layer security_headers();

}  // namespace api
