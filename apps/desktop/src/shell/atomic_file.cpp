#include "shell/atomic_file.h"

#include "recordings/disk.h"

namespace shell {

base::IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return recordings::disk::replace_file(target, bytes);
}

}  // namespace shell
