#pragma once
// The private data root: folders made private to the user before anything sensitive is stored in them,
// and small secrets sealed for the user (the protected store).
#include "base/result.h"
#include "platform/protected_store.h"

#include <filesystem>
#include <system_error>

namespace lib {

// "Private storage requires an owned directory without links or reparse points.", of kind permission denied.
[[nodiscard]] std::error_code private_storage_error();

// Makes `path` a private folder: refuses a relative path or one with a ".." element before touching the
// disk, creates the missing folders from "/" down while refusing any link or non-folder on the way, then
// hardens the last one. Stops at the first failure; folders created before it stay. Blocks on the disk.
[[nodiscard]] base::IoResult<void> ensure_private_directory(const std::filesystem::path& path);

// The last step: the folder, reached without links, must be owned by the effective user; it gets mode
// 0700 and no ACL granting anyone else access.
[[nodiscard]] base::IoResult<void> harden_private_directory(const std::filesystem::path& path);

// protect, unprotect and dpapi_transform of the user's sealed secrets.
namespace protected_store = platform::protected_store;

}  // namespace lib
