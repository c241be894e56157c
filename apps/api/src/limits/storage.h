#pragma once
// Storage accounting of the local API: the usage walk, the process-wide storage ledger with its
// background measurements, reservations taken before every durable write, the user's device
// limit in `storage-limit.json`, and the figures the desktop's storage controls show.
//
// Lock order inside the ledger, whenever more than one is held: reservations -> usage state ->
// extra roots. Each is held for memory work only, never across a wait, a walk or file access.
// The reservation gate (one reservation decided at a time) is taken before any of them.
#include "api_error.h"
#include "http/clock.h"
#include "json_records/descriptor.h"
#include "limits/setting.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace limits {

// A device limit the user may choose: a whole number of GiB from 1 to 100,000.
bool valid_device_limit(std::uint64_t bytes);

}  // namespace limits

namespace limits::storage {

// ---- paths ----------------------------------------------------------------------------------

// The path with empty and "." components dropped, so that two spellings of one folder (with and
// without a trailing separator, doubled separators) become the same key.
std::filesystem::path normal_path(const std::filesystem::path& path);
// Whether `path` lies inside `root`, component by component (a path lies inside itself; Data2
// does not lie inside Data).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// ---- the usage walk ---------------------------------------------------------------------------

struct UsageTotals {
    std::uint64_t bytes = 0;    // sizes of the files below the root, each file identity once
    std::uint64_t entries = 0;  // files, folders and links below the root; the root itself not
    bool operator==(const UsageTotals&) const = default;
};

struct StorageUsage {
    // One entry per distinct root (normal_path), also for roots that do not exist.
    std::map<std::filesystem::path, UsageTotals> per_root;
    std::uint64_t audio_bytes = 0;  // saved audio below the audio root, each file once

    // The root's figures in any spelling of it; none for a path that was not a root.
    const UsageTotals* find(const std::filesystem::path& root) const;
};

// Device and inode: a file reached through several hard links is one identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the entry itself (links not followed); none when it cannot be had.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Blocking: walks every root without following links, each folder listed once (a root nested in
// another is measured during the outer walk). Saved audio is a file named "audio", "audio.wav" or
// "prepared.pcm" directly inside a folder of "recordings" or "native-recordings" below
// `audio_root`. A folder that does not exist counts as empty; any other listing failure is the
// storage failure, with no partial figures. All sums saturate.
api::Result<StorageUsage> walk_usage(std::vector<std::filesystem::path> roots,
                                     std::optional<std::filesystem::path> audio_root);

// walk_usage on the blocking pool. A blocking task that fails is the storage failure too.
rt::Task<api::Result<StorageUsage>> measure_usage(std::vector<std::filesystem::path> roots,
                                                  std::optional<std::filesystem::path> audio_root);

// ---- the ledger -------------------------------------------------------------------------------

// How the ledger measures: a blocking function run on the blocking pool (walk_usage unless a
// test replaces it).
using Measure = std::function<api::Result<StorageUsage>(std::vector<std::filesystem::path> roots,
                                                        std::optional<std::filesystem::path> audio_root)>;

struct LedgerServices {
    // Where background measurements run. A ledger without one never measures in the background;
    // reservations then measure for themselves when their quick check cannot grant.
    rt::Executor executor;
    // Delays of background measurements; the steady clock on `executor` when empty.
    std::shared_ptr<::http::Clock> clock;
    // walk_usage when empty.
    Measure measure;
};

// The last accepted measurement of one root, with the release counters as they stood when that
// measurement started.
struct RootUsage {
    std::uint64_t generation = 0;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t committed_bytes_mark = 0;
    std::uint64_t committed_count_mark = 0;
};

using UsageTable = std::map<std::filesystem::path, RootUsage>;

struct CommitMarks {
    std::uint64_t committed_bytes = 0;
    std::uint64_t committed_count = 0;
};

// Keeps every entry whose generation is at least `generation` (a slower, older measurement never
// replaces a newer one); every other measured root gets the new figures and the marks.
void merge_measurements(UsageTable& table, std::uint64_t generation, CommitMarks marks, const StorageUsage& figures);

// A root's usage now: the measurement plus every release since it started, each release with its
// bytes and 4 entries (saturating).
UsageTotals current_usage(const RootUsage& root, CommitMarks now);

class StorageReservation;

class StorageLedger : public std::enable_shared_from_this<StorageLedger> {
public:
    // Limits in force from `limits`; upload slots with `upload_concurrency` permits.
    static std::shared_ptr<StorageLedger> create(std::filesystem::path data_dir, setting::Limits limits,
                                                 LedgerServices services = {});
    StorageLedger(const StorageLedger&) = delete;
    StorageLedger& operator=(const StorageLedger&) = delete;
    ~StorageLedger();

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const setting::Limits& limits() const { return limits_; }
    // Taken without waiting by the recording upload routes, one permit per upload or chunk being
    // stored; the ledger itself never takes one.
    rt::Semaphore& upload_slots() { return upload_slots_; }

    // Declares a storage root. A root outside the data directory is added to the extra roots
    // (once); either way a measurement follows at once.
    void register_root(const std::filesystem::path& root);
    std::vector<std::filesystem::path> extra_roots() const;

    // Asks for a background measurement after `delay`. While one is scheduled or running, every
    // further request is folded into one repeat that starts 2 s after it ends.
    void schedule_measure(std::chrono::steady_clock::duration delay);
    void measure_now() { schedule_measure(std::chrono::steady_clock::duration::zero()); }
    // A background measurement is scheduled or running.
    bool measuring() const;

    // Current bytes of a measured root; none when it was never measured.
    std::optional<std::uint64_t> usage_bytes(const std::filesystem::path& root) const;
    std::optional<UsageTotals> usage(const std::filesystem::path& root) const;

    std::uint64_t limit_bytes() const { return device_limit_.load(std::memory_order_relaxed); }
    std::uint64_t total_limit_bytes() const { return total_limit_.load(std::memory_order_relaxed); }
    // The device limit becomes `bytes`; the total limit the larger of `bytes` and the environment's
    // total when `raise_total`, else the environment's total.
    void set_limit(std::uint64_t bytes, bool raise_total);

    // The quick check against cached figures; records the reservation when it grants. Used by
    // `reserve`, which hands out the StorageReservation that releases it.
    bool try_reserve(const std::filesystem::path& dir, const std::filesystem::path& item, std::uint64_t bytes);
    // How many reservations are held now.
    std::size_t reservation_count() const;

private:
    friend class StorageReservation;
    friend rt::Task<api::Result<StorageReservation>> reserve(std::shared_ptr<StorageLedger> ledger,
                                                             std::filesystem::path dir, std::filesystem::path item,
                                                             std::uint64_t bytes);

    StorageLedger(std::filesystem::path data_dir, setting::Limits limits, LedgerServices services);

    struct UsageState {
        UsageTable table;
        std::uint64_t committed_bytes = 0;
        std::uint64_t committed_count = 0;
        std::uint64_t generation = 0;
        bool measuring = false;
        bool remeasure = false;
    };

    static rt::Task<void> measure_task(std::weak_ptr<StorageLedger> weak, std::shared_ptr<::http::Clock> clock,
                                       std::chrono::steady_clock::duration delay);
    void release(const std::filesystem::path& item);
    bool is_tracked_root(const std::filesystem::path& dir) const;  // takes the extra-roots lock

    const std::filesystem::path data_dir_;
    const setting::Limits limits_;
    LedgerServices services_;
    rt::Semaphore upload_slots_;

    mutable std::mutex extra_mutex_;
    std::vector<std::filesystem::path> extra_roots_;

    std::atomic<std::uint64_t> device_limit_;
    std::atomic<std::uint64_t> total_limit_;

    rt::AsyncMutex gate_;

    mutable std::mutex reservations_mutex_;
    std::map<std::filesystem::path, std::uint64_t> reservations_;

    mutable std::mutex usage_mutex_;
    UsageState usage_state_;

    rt::Notify measured_;  // woken after every background measurement, successful or not
    // Wakes the background measurement that waits out its delay. Owned here, not by the waiting
    // task, so a ledger that goes away ends that wait.
    rt::Notify delay_over_;
    friend struct DelayWaker;
};

// Room for one item being written. Dropping it releases the room: its bytes and 4 entries are
// counted against every root until the next measurement, which the release schedules (2 s later,
// folded with other requests) so that reserved headroom does not stay counted.
class StorageReservation {
public:
    // Holds nothing (what a moved-from reservation also becomes).
    StorageReservation() = default;
    StorageReservation(StorageReservation&& other) noexcept = default;
    StorageReservation& operator=(StorageReservation&& other) noexcept;
    StorageReservation(const StorageReservation&) = delete;
    StorageReservation& operator=(const StorageReservation&) = delete;
    ~StorageReservation();

    const std::filesystem::path& path() const { return path_; }
    explicit operator bool() const { return ledger_ != nullptr; }

private:
    friend rt::Task<api::Result<StorageReservation>> reserve(std::shared_ptr<StorageLedger> ledger,
                                                             std::filesystem::path dir, std::filesystem::path item,
                                                             std::uint64_t bytes);
    StorageReservation(std::filesystem::path path, std::shared_ptr<StorageLedger> ledger)
        : path_(std::move(path)), ledger_(std::move(ledger)) {}
    void release();

    std::filesystem::path path_;
    std::shared_ptr<StorageLedger> ledger_;
};

inline constexpr std::string_view storage_full_message =
    "Storage is full. Delete saved audio or history to free space, then retry. Saved audio is kept.";
inline constexpr std::string_view already_reserved_message =
    "This recording is already uploading; query its ID before retrying.";

// Room for `bytes` more at `item` (the key: one reservation per path), counted against the total
// limit, against the device limit of `dir` (the data directory for recordings and jobs, a
// store's own folder otherwise) and against the entry limit. Decided one at a time: the quick
// check on cached figures first (a grant schedules a measurement 2 s later); otherwise, right
// after start, the first background measurement is awaited; otherwise the roots are measured
// here. Refusals: storage_full, then an item already reserved (rate_limited), both retryable;
// a failed measurement is the storage failure.
//
// Callers pass their own estimate, e.g. an upload: length + length / 128 + 16,384; a job record:
// its JSON length; a captured-context record: its JSON length + 16,384; a mode run: 4 MiB.
rt::Task<api::Result<StorageReservation>> reserve(std::shared_ptr<StorageLedger> ledger, std::filesystem::path dir,
                                                  std::filesystem::path item, std::uint64_t bytes);

// ---- storage-limit.json -----------------------------------------------------------------------

// The content of `storage-limit.json`: exactly one key.
struct Stored {
    std::uint64_t device_storage_bytes = 0;
    bool operator==(const Stored&) const = default;
};

// The runtime keeps one only inside the desktop app; without it the limit cannot be changed.
struct StorageLimitFile {
    std::filesystem::path path;         // storage-limit.json in the data directory
    bool fixed_by_environment = false;  // TAMBLE_DEVICE_STORAGE_BYTES is present
    bool operator==(const StorageLimitFile&) const = default;
};

StorageLimitFile limit_file_path(const std::filesystem::path& data_dir, bool fixed_by_environment);

// Blocking. The limit the runtime starts with: the environment's when it fixes the limit, else a
// valid saved value, else (missing, unreadable, malformed or out of range, all silently) the
// environment's device limit.
std::uint64_t chosen_device_limit(const StorageLimitFile& file, const setting::Limits& limits);

// The device-limit step of the runtime opening, run only inside the desktop app: chooses the limit
// (reading the file on the blocking pool), applies it with the total raised to match, and gives
// the file record the runtime keeps. Outside the desktop app nothing changes and there is none.
rt::Task<std::optional<StorageLimitFile>> apply_saved_limit(std::shared_ptr<StorageLedger> ledger,
                                                            const setting::Environment& env, bool inside_desktop);

// The storage-limit command's change: `gigabytes` whole GiB (saturating), refused without a file
// record, when the environment fixes the limit, or when out of range (invalid_request, not
// retryable); then the data directory is created if needed, `Stored` is written atomically, and
// only after that the ledger's limits change.
rt::Task<api::Result<void>> save_device_limit(std::shared_ptr<StorageLedger> ledger,
                                              std::optional<StorageLimitFile> file, std::uint64_t gigabytes);

// ---- start-up -----------------------------------------------------------------------------------

// TAMBLE_MAX_UPLOAD_BYTES for the runtime's own upload limit: absent or not UTF-8 is 1 GiB;
// otherwise a positive decimal (optional "+") or invalid_request.
api::Result<std::uint64_t> max_upload_bytes(const setting::Environment& env = setting::process_environment());

// ---- figures of the desktop's storage controls ------------------------------------------------
// Their JSON keys are declared in ascending byte order: the pages read them in that order.

struct StorageLimitStatus {
    std::uint64_t default_bytes = 0;     // the environment's device limit (or 5 GiB)
    bool fixed_by_environment = true;    // also true when the runtime keeps no file record
    std::optional<std::uint64_t> free_bytes;  // for this user on the data directory's volume
    std::uint64_t limit_bytes = 0;       // the device limit in force
    bool operator==(const StorageLimitStatus&) const = default;
};

struct StorageUsageStatus {
    std::uint64_t audio_bytes = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t data_limit_bytes = 0;
    std::uint64_t models_bytes = 0;
    std::uint64_t state_bytes = 0;
    bool operator==(const StorageUsageStatus&) const = default;
};

struct StorageBudget {
    std::uint64_t limit_bytes = 0;
    std::uint64_t used_bytes = 0;
    bool operator==(const StorageBudget&) const = default;
};

// Blocking (one statvfs). Never fails: a failed free-space query is a null free_bytes.
StorageLimitStatus limit_status(const StorageLedger& ledger, const std::optional<StorageLimitFile>& file);
// The ledger's current count for the data directory, without measuring; none before its first
// measurement.
std::optional<StorageBudget> budget(const StorageLedger& ledger);
// One fresh walk of Data, State and Models, with Data as the audio root.
rt::Task<api::Result<StorageUsageStatus>> usage_status(std::shared_ptr<StorageLedger> ledger,
                                                       std::filesystem::path data_dir, std::filesystem::path state_dir,
                                                       std::filesystem::path models_dir);

}  // namespace limits::storage

namespace json_records {

template <>
inline constexpr auto record_fields<limits::storage::Stored> =
    record<limits::storage::Stored>("Stored", field("device_storage_bytes", &limits::storage::Stored::device_storage_bytes));

template <>
inline constexpr auto record_fields<limits::storage::StorageLimitStatus> = record<limits::storage::StorageLimitStatus>(
    "StorageLimitStatus", field("default_bytes", &limits::storage::StorageLimitStatus::default_bytes),
    field("fixed_by_environment", &limits::storage::StorageLimitStatus::fixed_by_environment),
    field("free_bytes", &limits::storage::StorageLimitStatus::free_bytes),
    field("limit_bytes", &limits::storage::StorageLimitStatus::limit_bytes));

template <>
inline constexpr auto record_fields<limits::storage::StorageUsageStatus> = record<limits::storage::StorageUsageStatus>(
    "StorageUsageStatus", field("audio_bytes", &limits::storage::StorageUsageStatus::audio_bytes),
    field("data_bytes", &limits::storage::StorageUsageStatus::data_bytes),
    field("data_limit_bytes", &limits::storage::StorageUsageStatus::data_limit_bytes),
    field("models_bytes", &limits::storage::StorageUsageStatus::models_bytes),
    field("state_bytes", &limits::storage::StorageUsageStatus::state_bytes));

template <>
inline constexpr auto record_fields<limits::storage::StorageBudget> =
    record<limits::storage::StorageBudget>("StorageBudget", field("limit_bytes", &limits::storage::StorageBudget::limit_bytes),
                                           field("used_bytes", &limits::storage::StorageBudget::used_bytes));

}  // namespace json_records
