#include "recordings/native_import.h"

#include "api_error_http.h"
#include "latency/trace.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "recordings/folders.h"
#include "runtime/runtime.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <utility>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace recordings::native_import {
namespace {

namespace files = platform::files;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

base::IoResult<void> link_or_copy_now(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (files::link(source, destination)) return {};
    // Another file system (or anything else refusing a link): copy, then make the copy durable.
    if (auto copied = files::copy(source, destination); !copied) return base::fail(copied.error());
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::fail(std::error_code(errno, std::generic_category()));
    files::File copy(fd);
    if (auto synced = files::fsync(copy); !synced) return synced;
    return copy.close();
}

// Step 9: the source is a regular file of exactly the declared size; its content is not read.
enum class SourceCheck : std::uint8_t { complete, incomplete };

base::IoResult<SourceCheck> check_source(const std::filesystem::path& source, std::uint64_t byte_length) {
    auto status = files::lstat(source);
    if (!status) return base::fail(status.error());
    if (status->type != files::FileType::regular || status->size != byte_length) return SourceCheck::incomplete;
    return SourceCheck::complete;
}

base::IoResult<bool> prepared_fits(const std::filesystem::path& path, std::uint64_t byte_length) {
    auto status = files::lstat(path);
    return status && status->type == files::FileType::regular && status->size == byte_length;
}

}  // namespace

std::uint64_t reservation_bytes(const NativeRecording& recording) {
    const std::uint64_t length = recording.metadata.byte_length;
    const std::uint64_t prepared = recording.prepared ? recording.prepared->byte_length : 0;
    return saturating_add(saturating_add(saturating_add(length, prepared), length / 128), 16'384);
}

std::filesystem::path staging_path(const std::filesystem::path& recordings_dir, const base::Uuid& id) {
    return recordings_dir / (id.to_string() + ".importing");
}

rt::Task<api::Result<void>> link_or_copy(std::filesystem::path source, std::filesystem::path destination) {
    auto work = [source = std::move(source), destination = std::move(destination)]() {
        return link_or_copy_now(source, destination);
    };
    auto placed = co_await rt::blocking_io(std::move(work));
    if (!placed) co_return base::fail(disk::storage_failed(placed.error()));
    co_return api::Result<void>{};
}

rt::Task<api::Result<Recording>> import_native_audio(store::RecordingStore& store, NativeRecording recording) {
    const auto& metadata = recording.metadata;
    if (auto valid = folders::validate_metadata(metadata, store.max_upload_bytes); !valid)
        co_return base::fail(std::move(valid.error()));

    // Declared in the order of taking; released in the reverse order when the task ends.
    auto maintenance = store.maintenance.try_exclusive();
    if (!maintenance) co_return base::fail(api::rate_limited(busy_message));
    rt::AsyncMutex::Guard folder_guard = co_await store.ingest_lock.lock();

    const auto final_dir = folders::recording_dir(store.recordings_dir, metadata.id);
    auto saved_before = co_await disk::exists(final_dir);
    if (!saved_before) co_return base::fail(std::move(saved_before.error()));
    if (*saved_before) {
        // A repetition: only the metadata decides, the source is not looked at.
        auto stored = co_await folders::load_upload_state(store.recordings_dir, metadata.id);
        if (!stored) co_return base::fail(std::move(stored.error()));
        if (std::holds_alternative<Saved>(stored->audio) && stored->metadata == metadata) co_return std::move(*stored);
        co_return base::fail(api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(conflict_message), false));
    }

    latency::mark(metadata.id, "import_budget_requested");
    const auto key = folders::uploading_path(store.recordings_dir, metadata.id);
    auto reservation = co_await limits::storage::reserve(store.ledger, store.data_dir, key, reservation_bytes(recording));
    if (!reservation) co_return base::fail(std::move(reservation.error()));
    latency::mark(metadata.id, "import_budget_acquired");

    const auto staging_dir = staging_path(store.recordings_dir, metadata.id);
    folders::StagingFolder staging(staging_dir);

    auto check = [source = recording.source, length = metadata.byte_length]() { return check_source(source, length); };
    auto source = co_await rt::blocking_io(std::move(check));
    if (!source) co_return base::fail(disk::storage_failed(source.error()));
    if (*source != SourceCheck::complete)
        co_return base::fail(api::ApiError::make(api::ErrorCode::audio_not_saved, std::string(incomplete_message), true));

    // Only this import's own staging folder is ever replaced, never an upload's.
    auto prepare = [staging_dir]() -> base::IoResult<void> {
        if (auto removed = files::remove_tree(staging_dir); !removed) return removed;
        return files::mkdirs(staging_dir);
    };
    auto prepared_dir = co_await rt::blocking_io(std::move(prepare));
    if (!prepared_dir) co_return base::fail(disk::storage_failed(prepared_dir.error()));

    const auto audio = staging_dir / "audio";
    auto placed = co_await link_or_copy(recording.source, audio);
    if (!placed) co_return base::fail(std::move(placed.error()));

    if (recording.prepared && recording.prepared->byte_length != 0 && recording.prepared->byte_length % 2 == 0) {
        const auto& given = *recording.prepared;
        auto measure = [path = given.path, length = given.byte_length]() { return prepared_fits(path, length); };
        auto fits = co_await rt::blocking_io(std::move(measure));
        if (fits && *fits) {
            // A prepared copy that cannot be placed is left out; "audio" still serves.
            const auto pcm = staging_dir / "prepared.pcm";
            auto copied = co_await link_or_copy(given.path, pcm);
            if (copied) {
                const auto count_path = staging_dir / "prepared.json";
                auto counted = co_await disk::write_json_atomic(count_path, given.byte_length);
                if (!counted) co_return base::fail(std::move(counted.error()));
            }
        }
    }

    auto indexed = co_await folders::write_extents(staging_dir, metadata.byte_length);
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    const auto record_path = staging_dir / "recording.json";
    Recording record{metadata, StorageLocation::self_hosted_server, Saved{}};
    auto recorded = co_await disk::write_json_atomic(record_path, record);
    if (!recorded) co_return base::fail(std::move(recorded.error()));
    auto moved = co_await disk::rename(staging_dir, final_dir);
    if (!moved) co_return base::fail(std::move(moved.error()));
    staging.dismiss();
    auto durable = co_await folders::sync_folder(store.recordings_dir);
    if (!durable) co_return base::fail(std::move(durable.error()));
    co_return record;
}

}  // namespace recordings::native_import
