#pragma once
// Folders private to the user: reached from "/" without following any link, owned by the effective user,
// mode 0700 with no access-control entries for anyone else. The paths accepted are absolute, hold no ".."
// element and name at least one folder below "/"; anything else is refused before the disk is touched.
#include "base/result.h"

#include <filesystem>
#include <system_error>

namespace platform {

// The refusal of a folder that is not a plain directory of the user reached without links. It compares
// equal to std::errc::permission_denied, and its message is the sentence the user may see.
[[nodiscard]] std::error_code private_storage_error();

// Walks the path from "/" one element at a time without following links and creates each missing folder
// with mode 0700 (one that another caller creates meanwhile counts as created). A link or anything but a
// folder on the way gives private_storage_error(); other failures are the system's error codes, unchanged.
// Folders created before a failure stay.
[[nodiscard]] base::IoResult<void> create_directories_without_links(const std::filesystem::path& path);

// Opens the folder without following a link on any element of the path, requires that the effective user
// owns it (else private_storage_error()), then gives it mode 0700 and drops any POSIX access or default
// ACL, so that neither the folder nor what is later created in it grants anyone else access.
[[nodiscard]] base::IoResult<void> restrict_directory_to_owner(const std::filesystem::path& path);

}  // namespace platform
