#pragma once
// A small file replaced in one step: a fresh temporary file beside the target, flushed, renamed
// over it, then the folder flushed. Readers see the old content or the complete new one.
#include "base/result.h"

#include <filesystem>
#include <string_view>

namespace shell {

base::IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace shell
