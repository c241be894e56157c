#include "recordings/removal.h"

#include "api_error_http.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "recordings/folders.h"
#include "runtime/runtime.h"

#include <cerrno>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recordings::disk {
namespace {

namespace files = platform::files;

// The blocking part: every entry of every id in order, then the folder's fsync.
api::Result<void> remove_recording_folders(const std::filesystem::path& recordings_dir,
                                           const std::vector<base::Uuid>& recording_ids) {
    for (const auto& id : recording_ids) {
        for (const auto& path : {folders::recording_dir(recordings_dir, id), folders::uploading_path(recordings_dir, id)}) {
            auto status = files::lstat(path);
            if (!status) {
                if (status.error() == std::errc::no_such_file_or_directory) continue;
                return base::fail(storage_failed(status.error()));
            }
            if (status->type != files::FileType::directory)
                return base::fail(api::ApiError::make(api::ErrorCode::storage_failed,
                                                      std::string(unexpected_entry_message), false));
            if (auto removed = files::remove_tree(path); !removed) return base::fail(storage_failed(removed.error()));
        }
    }
    if (auto flushed = flush_folder(recordings_dir); !flushed) {
        // A store that never held a recording has no folder to flush.
        if (flushed.error() != std::errc::no_such_file_or_directory) return base::fail(storage_failed(flushed.error()));
    }
    return {};
}

}  // namespace

rt::Task<api::Result<void>> remove_recordings(store::RecordingStore& store, std::vector<base::Uuid> recording_ids) {
    auto maintenance = store.maintenance.try_exclusive();
    if (!maintenance) co_return base::fail(api::rate_limited(remove_busy_message));
    rt::AsyncMutex::Guard ingest_guard = co_await store.ingest_lock.lock();
    auto remove = [dir = store.recordings_dir, ids = std::move(recording_ids)] {
        return remove_recording_folders(dir, ids);
    };
    try {
        auto removed = co_await rt::blocking(std::move(remove));
        co_return removed;
    } catch (...) {
        co_return base::fail(storage_failed(std::current_exception()));
    }
}

}  // namespace recordings::disk
