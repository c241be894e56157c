#include "shell/packaged_runtime.h"

#include "json_records/records.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

namespace shell {
namespace {

struct FileFacts {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Nothing when it cannot be opened or read as a file.
std::optional<FileFacts> hash_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::files::File file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto digest = platform::files::sha256_to_end(file);
    if (!digest) return std::nullopt;
    return FileFacts{digest->bytes, std::move(digest->sha256)};
}

}  // namespace

base::Expected<std::filesystem::path, std::string> executable_folder() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.is_absolute() || !exe.has_parent_path() || exe.parent_path() == exe)
        return base::fail(std::string(application_path_unavailable));
    return exe.parent_path();
}

bool is_plain_resource_path(std::string_view path) {
    if (path.size() < 8) return false;
    const auto prefix = path.substr(0, 8);
    if (prefix != "runtime/" && prefix != "notices/") return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "." || part == "..") return false;
        if (part.find('\0') != std::string_view::npos) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

base::Expected<void, std::string> verify_packaged_runtime(const std::filesystem::path& folder) {
    const auto manifest = folder / "runtime-manifest.json";
    struct stat info {};
    if (::stat(manifest.c_str(), &info) != 0) return {};
    auto bytes = platform::files::read_file(manifest);
    if (!bytes) return base::fail(std::string(manifest_unreadable));
    auto resources = json_records::read_bytes<std::vector<Resource>>(*bytes);
    if (!resources) return base::fail(std::string(manifest_invalid));
    for (const auto& resource : *resources) {
        if (!is_plain_resource_path(resource.path)) return base::fail(std::string(invalid_resource_path));
        const auto facts = hash_file(folder / resource.path);
        if (!facts) return base::fail(std::string(runtime_file_missing));
        if (facts->bytes != resource.bytes || facts->sha256 != resource.sha256)
            return base::fail(std::string(runtime_file_damaged));
    }
    return {};
}

}  // namespace shell
