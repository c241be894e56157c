#include "lib/private_storage.h"

#include "platform/private_directory.h"

namespace lib {

std::error_code private_storage_error() { return platform::private_storage_error(); }

base::IoResult<void> ensure_private_directory(const std::filesystem::path& path) {
    if (auto created = platform::create_directories_without_links(path); !created) return created;
    return harden_private_directory(path);
}

base::IoResult<void> harden_private_directory(const std::filesystem::path& path) {
    return platform::restrict_directory_to_owner(path);
}

}  // namespace lib
