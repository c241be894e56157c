#include "shell/file_path.h"

#include "http/text.h"
#include "shell/url.h"

namespace shell {

std::optional<std::filesystem::path> into_path(const platform::shell::FileChoice& choice) {
    if (const auto* path = std::get_if<std::filesystem::path>(&choice)) return *path;
    const auto url = url::parse(std::get<std::string>(choice));
    if (!url || url->scheme != "file") return std::nullopt;
    if (!url->username.empty() || url->has_password || url->port) return std::nullopt;
    if (!url->host.empty() && url->host != "localhost") return std::nullopt;
    std::string decoded = http::percent_decode(url->path);
    if (decoded.empty() || decoded.front() != '/' || decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(decoded));
}

}  // namespace shell
