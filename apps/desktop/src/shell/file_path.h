#pragma once
// The local path of what a file dialog answered: a path as it is, a file address by the file-URL
// rules. Linux has no path form for a file on another host, so such an address has none either.
#include "platform/shell.h"

#include <filesystem>
#include <optional>

namespace shell {

// A path unchanged; "file:" with no host or "localhost", and an absolute path after decoding its
// percent-escapes, as that path; anything else (another scheme, another host, a user or port, an
// escaped NUL byte) nothing.
std::optional<std::filesystem::path> into_path(const platform::shell::FileChoice& choice);

}  // namespace shell
