#include "recordings/store.h"

#include "base/time.h"
#include "base/uuid.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"

#include <limits>
#include <string_view>
#include <utility>

namespace recordings::store {
namespace {

namespace files = platform::files;

constexpr std::string_view uploading_suffix = ".uploading";
// The staging folders of imports and of tombstones; no process but a dead one left them here.
constexpr std::string_view staging_suffixes[] = {".importing", ".deleting"};

// `<uuid><suffix>` in any of the UUID spellings, suffix case-sensitive.
bool names_folder_of(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size() || !name.ends_with(suffix)) return false;
    return base::uuid_from_text(name.substr(0, name.size() - suffix.size())).has_value();
}

bool names_staging_folder(std::string_view name) {
    for (auto suffix : staging_suffixes)
        if (names_folder_of(name, suffix)) return true;
    return false;
}

base::IoResult<void> remove_abandoned_uploads(const std::filesystem::path& recordings_dir) {
    auto entries = files::list_dir(recordings_dir);
    if (!entries) return base::fail(entries.error());
    for (const auto& entry : *entries) {
        if (entry.type != files::FileType::directory) continue;
        const auto folder = recordings_dir / entry.name;
        if (names_staging_folder(entry.name)) {
            if (auto removed = files::remove_tree(folder); !removed) return removed;
            continue;
        }
        if (!names_folder_of(entry.name, uploading_suffix)) continue;
        auto journal = files::lstat(folder / "upload.json");
        if (journal) continue;  // a resumable session that can still go on
        if (journal.error() != std::errc::no_such_file_or_directory) return base::fail(journal.error());
        if (auto removed = files::remove_tree(folder); !removed) return removed;
    }
    return {};
}

// The leftovers of record writes a crash cut off, in `recordings` and in every recording folder
// that stays, final or uploading (a finished upload takes its folder's leftovers along). Only
// files from before `started` go; a failure leaves them for the next opening, since a leftover
// only takes space.
void sweep_recording_folders(const std::filesystem::path& recordings_dir, std::chrono::system_clock::time_point started) {
    (void)disk::sweep_temporaries(recordings_dir, started);
    auto entries = files::list_dir(recordings_dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.type != files::FileType::directory) continue;
        if (!base::uuid_from_text(entry.name) && !names_folder_of(entry.name, uploading_suffix)) continue;
        (void)disk::sweep_temporaries(recordings_dir / entry.name, started);
    }
}

}  // namespace

MaintenanceLock::Guard& MaintenanceLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        exclusive_ = other.exclusive_;
    }
    return *this;
}

void MaintenanceLock::Guard::release() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (exclusive_)
        state->exclusive = false;
    else
        --state->shared;
}

std::optional<MaintenanceLock::Guard> MaintenanceLock::try_shared() {
    std::lock_guard lock(state_->mutex);
    if (state_->exclusive) return std::nullopt;
    ++state_->shared;
    return Guard(state_, false);
}

std::optional<MaintenanceLock::Guard> MaintenanceLock::try_exclusive() {
    std::lock_guard lock(state_->mutex);
    if (state_->exclusive || state_->shared != 0) return std::nullopt;
    state_->exclusive = true;
    return Guard(state_, true);
}

RecordingStore::RecordingStore(StoreConfig config)
    : recordings_dir(config.data_dir / "recordings"),
      data_dir(std::move(config.data_dir)),
      device_upload_slots(std::make_shared<rt::Semaphore>(
          static_cast<std::size_t>(config.ledger->limits().device_upload_concurrency))),
      ledger(std::move(config.ledger)),
      max_upload_bytes(config.max_upload_bytes),
      unix_now(config.unix_now ? std::move(config.unix_now) : UnixClock(&base::unix_now_ms)),
      clock(std::move(config.clock)) {}

std::uint64_t RecordingStore::now_ms() const { return unix_now(); }

std::chrono::seconds RecordingStore::upload_idle() const { return ledger->limits().upload_idle; }

rt::Semaphore& RecordingStore::server_upload_slots() const { return ledger->upload_slots(); }

rt::Task<api::Result<std::shared_ptr<RecordingStore>>> open(StoreConfig config) {
    if (!config.ledger) co_return base::fail(disk::storage_failed(std::make_error_code(std::errc::invalid_argument)));
    const auto started = std::chrono::system_clock::now();
    auto store = std::make_shared<RecordingStore>(std::move(config));
    auto created = co_await disk::create_dir_all(store->recordings_dir);
    if (!created) co_return base::fail(std::move(created.error()));
    auto sweep = [dir = store->recordings_dir, started]() {
        auto removed = remove_abandoned_uploads(dir);
        if (removed) sweep_recording_folders(dir, started);
        return removed;
    };
    auto swept = co_await rt::blocking_io(std::move(sweep));
    if (!swept) co_return base::fail(disk::storage_failed(swept.error()));
    co_return store;
}

}  // namespace recordings::store
