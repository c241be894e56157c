#include "shell/atomic_file.h"

#include "base/uuid.h"
#include "platform/files.h"
#include "recordings/disk.h"

#include <unistd.h>

namespace shell {

base::IoResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    const auto temporary = recordings::disk::temporary_path(target, base::Uuid::random_v4());
    auto file = platform::files::create_exclusive(temporary);
    if (!file) return base::fail(file.error());
    auto done = [&]() -> base::IoResult<void> {
        if (auto written = platform::files::write_all(*file, bytes); !written) return written;
        if (auto synced = platform::files::fsync(*file); !synced) return synced;
        if (auto closed = file->close(); !closed) return closed;
        if (auto moved = platform::files::rename(temporary, target); !moved) return moved;
        return platform::files::fsync_dir(target.parent_path());
    }();
    if (!done && std::filesystem::exists(temporary)) ::unlink(temporary.c_str());
    return done;
}

}  // namespace shell
