#pragma once
// The recording store: the `recordings` folder of the data directory, the locks and slots every
// upload takes, and the clocks the uploads read.
//
// Lock order, always: the history maintenance lock (only tried, never waited for), then the
// server upload slot and the device upload slot (only tried), then the ingest lock (waited for),
// then the storage reservation. Guards are released in the reverse order, also when a task is
// abandoned, since every hold is an RAII object of the task's frame.
#include "api_error.h"
#include "runtime/sync.h"
#include "runtime/task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace http {
class Clock;
}

namespace limits::storage {
class StorageLedger;
}

namespace recordings::store {

// The history maintenance lock. Ingests and chunk appends hold it shared; opening and finishing
// a resumable upload, deleting a recording, importing native audio and deleting history hold it
// exclusively. Nobody waits for it: a holder that cannot have it at once is refused.
class MaintenanceLock {
public:
    struct State {
        std::mutex mutex;
        std::size_t shared = 0;
        bool exclusive = false;
    };

    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        explicit operator bool() const { return state_ != nullptr; }
        void release();

    private:
        friend class MaintenanceLock;
        Guard(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
        std::shared_ptr<State> state_;
        bool exclusive_ = false;
    };

    MaintenanceLock() : state_(std::make_shared<State>()) {}

    // Granted unless someone holds it exclusively.
    std::optional<Guard> try_shared();
    // Granted only when nobody holds it at all.
    std::optional<Guard> try_exclusive();

private:
    std::shared_ptr<State> state_;
};

// Milliseconds since the Unix epoch; injectable so that tests can move session expiry.
using UnixClock = std::function<std::uint64_t()>;

struct StoreConfig {
    std::filesystem::path data_dir;
    // Carries the limits (upload idle time, device upload concurrency) and the server upload slots.
    std::shared_ptr<limits::storage::StorageLedger> ledger;
    std::uint64_t max_upload_bytes = 1'073'741'824;  // TAMBLE_MAX_UPLOAD_BYTES
    UnixClock unix_now;                               // base::unix_now_ms when empty
    // Idle deadlines of upload reads; the steady clock of the reading task's executor when empty.
    std::shared_ptr<::http::Clock> clock;
};

struct RecordingStore {
    explicit RecordingStore(StoreConfig config);
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    std::filesystem::path recordings_dir;  // `recordings` in the data directory
    std::filesystem::path data_dir;        // the storage root of every upload reservation
    std::shared_ptr<rt::Semaphore> device_upload_slots;
    std::shared_ptr<limits::storage::StorageLedger> ledger;
    // Serialises the file work that creates, extends, finishes and removes recording folders.
    rt::AsyncMutex ingest_lock;
    MaintenanceLock maintenance;
    std::uint64_t max_upload_bytes;
    UnixClock unix_now;
    std::shared_ptr<::http::Clock> clock;

    std::uint64_t now_ms() const;
    std::chrono::seconds upload_idle() const;
    rt::Semaphore& server_upload_slots() const;
};

// Creates `recordings` and removes the folders of abandoned uploads in it: every
// `<uuid>.uploading` folder (any UUID spelling) without `upload.json`, and the staging folders
// `<uuid>.importing` and `<uuid>.deleting` that an import or a deletion ended by a crash left.
// Folders of resumable sessions, final folders, links and other names stay. Then sweeps the
// leftover temporary files of interrupted record writes from `recordings` and from every final
// and uploading folder.
rt::Task<api::Result<std::shared_ptr<RecordingStore>>> open(StoreConfig config);

}  // namespace recordings::store
