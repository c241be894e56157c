#include "shell/capture/atomic_json.h"

#include <system_error>

namespace storage {

base::Expected<std::filesystem::path, std::string> extended_length_path(const std::filesystem::path& path) {
    if (path.empty()) return base::fail(std::string(atomic_json_failed_message));
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) return base::fail(std::string(atomic_json_failed_message));
    return absolute;
}

}  // namespace storage
