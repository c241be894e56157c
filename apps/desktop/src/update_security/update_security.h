#pragma once
// The one check every update address passes before anything is fetched from it: HTTPS on port
// 443 of the update host the program was configured with, below "/tamble/", nothing else.
#include "base/result.h"
#include "shell/url.h"

#include <string>
#include <string_view>

namespace update_security {

inline constexpr std::string_view unauthenticated_message =
    "The update could not be authenticated. Check again or use a verified manual release.";
inline constexpr std::string_view unapproved_destination_message =
    "The update destination is not an approved Velloran Sorvane HTTPS address.";

// The update host of this build.
std::string_view update_host();

// The parsed address, or one of the two sentences above. Beyond scheme, host, port, user
// information, query and fragment, the path must start with "/tamble/" and hold only plain
// segments: none empty, none "." or ".." (also written with "%2e"), no backslash, and no escaped
// "/" or "\" that a server could turn into one.
base::Expected<shell::url::Url, std::string> check_destination(std::string_view address);
// The same against a host of the caller's.
base::Expected<shell::url::Url, std::string> check_destination(std::string_view address, std::string_view host);

}  // namespace update_security
