#include "recordings/deletion.h"

#include "api_error_http.h"
#include "http/text.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "recordings/folders.h"
#include "recordings/records.h"
#include "runtime/runtime.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recordings::deletion {
namespace {

namespace files = platform::files;

// unlink(2); an entry already gone is success.
base::IoResult<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return base::fail(std::error_code(errno, std::generic_category()));
}

// Steps 6 to 10, after the tombstone is in place.
base::IoResult<void> remove_audio_files(const std::filesystem::path& final_dir, const std::filesystem::path& uploading) {
    for (const std::string_view name : {std::string_view("audio"), std::string_view("prepared.pcm"),
                                        std::string_view("prepared.json"), checkpoint_file_name})
        if (auto removed = remove_file(final_dir / name); !removed) return removed;
    auto entries = files::list_dir(final_dir);
    if (!entries) return base::fail(entries.error());
    for (const auto& entry : *entries) {
        if (!is_transient_pcm_name(entry.name)) continue;
        const auto path = final_dir / entry.name;
        auto status = files::lstat(path);
        if (!status) return base::fail(status.error());
        if (status->type == files::FileType::directory || status->type == files::FileType::symlink) continue;
        if (auto removed = remove_file(path); !removed) return removed;
    }
    if (auto removed = files::remove_tree(uploading); !removed) return removed;
    auto flushed = files::fsync_dir(final_dir);
    if (!flushed && (flushed.error() == std::errc::invalid_argument || flushed.error() == std::errc::not_supported))
        return {};
    return flushed;
}

}  // namespace

std::filesystem::path tombstone_staging_path(const std::filesystem::path& recordings_dir, const base::Uuid& id) {
    return recordings_dir / (id.to_string() + ".deleting");
}

bool is_transient_pcm_name(std::string_view name) {
    if (!::http::valid_utf8(name) || name.size() < 7) return false;
    std::string_view rest;
    if (name.starts_with(".cloud-"))
        rest = name.substr(7);
    else if (name.size() >= 11 && name.starts_with(".inference-"))
        rest = name.substr(11);
    else
        return false;
    if (!rest.ends_with(".pcm")) return false;
    rest.remove_suffix(4);
    const auto id = base::uuid_from_text(rest);
    return id && id->to_string() == rest;
}

rt::Task<api::Result<void>> delete_recording(store::RecordingStore& store, base::Uuid id) {
    auto maintenance = store.maintenance.try_exclusive();
    if (!maintenance) co_return base::fail(api::rate_limited(busy_message));
    rt::AsyncMutex::Guard ingest_guard = co_await store.ingest_lock.lock();

    auto record = co_await folders::load_upload_state(store.recordings_dir, id);
    if (!record) co_return base::fail(std::move(record.error()));
    record->audio = Deleted{};

    const auto final_dir = folders::recording_dir(store.recordings_dir, id);
    auto has_final = co_await disk::exists(final_dir);
    if (!has_final) co_return base::fail(std::move(has_final.error()));
    if (*has_final) {
        const auto tombstone = final_dir / "recording.json";
        auto written = co_await disk::write_json_atomic(tombstone, *record);
        if (!written) co_return base::fail(std::move(written.error()));
    } else {
        // Only the uploading folder exists: the final folder appears whole, tombstone inside.
        const auto staging_dir = tombstone_staging_path(store.recordings_dir, id);
        folders::StagingFolder staging(staging_dir);
        auto prepare = [staging_dir]() -> base::IoResult<void> {
            if (auto removed = files::remove_tree(staging_dir); !removed) return removed;
            return files::mkdirs(staging_dir);
        };
        auto prepared = co_await rt::blocking_io(std::move(prepare));
        if (!prepared) co_return base::fail(disk::storage_failed(prepared.error()));
        const auto tombstone = staging_dir / "recording.json";
        auto written = co_await disk::write_json_atomic(tombstone, *record);
        if (!written) co_return base::fail(std::move(written.error()));
        auto moved = co_await disk::rename(staging_dir, final_dir);
        if (!moved) co_return base::fail(std::move(moved.error()));
        staging.dismiss();
        auto durable = co_await folders::sync_folder(store.recordings_dir);
        if (!durable) co_return base::fail(std::move(durable.error()));
    }

    auto remove = [final_dir, uploading = folders::uploading_path(store.recordings_dir, id)]() {
        return remove_audio_files(final_dir, uploading);
    };
    auto removed = co_await rt::blocking_io(std::move(remove));
    if (!removed) co_return base::fail(disk::storage_failed(removed.error()));
    co_return api::Result<void>{};
}

}  // namespace recordings::deletion
