#include "jobs/disk.h"

#include "base/time.h"
#include "jobs/pool.h"
#include "jobs/status_machine.h"
#include "json_records/records.h"
#include "latency/active.h"
#include "latency/record.h"
#include "latency/trace.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "recordings/deletion.h"
#include "recordings/disk.h"
#include "runtime/spawn.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace jobs {

void log_to_stderr(LogLevel level, std::string_view target, std::string_view message) {
    const char* word = level == LogLevel::error ? "ERROR" : "WARN";
    std::fprintf(stderr, "%s %.*s: %.*s\n", word, static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
}

}  // namespace jobs

namespace jobs::disk {
namespace {

namespace files = platform::files;
namespace fs = std::filesystem;

api::ApiError storage_failure() { return recordings::disk::storage_failed(std::error_code{}); }

constexpr std::string_view unreadable_reason = "its content is not a job record";

// The name the store writes a job under.
std::string own_name(const base::Uuid& id) { return id.to_string() + ".json"; }

// What reading one job file gave.
struct FileOutcome {
    enum class Kind { job, unreadable, vanished, failed } kind = Kind::failed;
    Job job;
};

// Read and decode one job file; blocking. A record that does not read is unreadable; a folder
// under a job's name counts as unreadable too.
FileOutcome load_file(const fs::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return {FileOutcome::Kind::vanished, {}};
        if (bytes.error() == std::errc::is_a_directory) return {FileOutcome::Kind::unreadable, {}};
        return {FileOutcome::Kind::failed, {}};
    }
    auto job = json_records::read_bytes<Job>(*bytes);
    if (!job) return {FileOutcome::Kind::unreadable, {}};
    return {FileOutcome::Kind::job, std::move(*job)};
}

// Which file of a scan speaks for a job: the one under the job's own name, which every write of
// the store replaces. Files that hold the job under another name (copied in by hand, another
// spelling of the id, a record whose id is not its name) count only when there is none; among
// them the latest update wins, then the smallest name, so the choice never depends on the order
// in which the loads finish.
class ScanSources {
public:
    // Whether the job, read from `file`, is the one to index now; otherwise the job is moved into
    // the keeping of this scan.
    bool take(const fs::path& file, Job&& job) {
        if (file.filename() == own_name(job.id)) {
            own_.insert(job.id);
            return true;
        }
        auto [slot, inserted] = others_.try_emplace(job.id, file, Job{});
        if (inserted || later(job, file, slot->second)) slot->second = {file, std::move(job)};
        return false;
    }
    // The jobs kept aside whose id has no file of its own, with the file each came from.
    std::vector<std::pair<fs::path, Job>> found_elsewhere() && {
        std::vector<std::pair<fs::path, Job>> out;
        for (auto& [id, source] : others_)
            if (!own_.contains(id)) out.push_back(std::move(source));
        return out;
    }

private:
    static bool later(const Job& job, const fs::path& file, const std::pair<fs::path, Job>& held) {
        if (job.updated_at_ms != held.second.updated_at_ms) return job.updated_at_ms > held.second.updated_at_ms;
        return file < held.first;
    }
    std::set<base::Uuid> own_;
    std::map<base::Uuid, std::pair<fs::path, Job>> others_;
};

// The folder scan's shared state: workers take the next path until none is left or one failed.
struct Scan {
    std::vector<fs::path> paths;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    EachJob each;
    std::mutex mutex;  // each, unreadable, running
    std::vector<fs::path> unreadable;
    std::size_t running = 0;
    rt::Notify done;
};

rt::Task<void> scan_worker(std::shared_ptr<Scan> scan) {
    while (!scan->failed.load()) {
        const std::size_t at = scan->next.fetch_add(1);
        if (at >= scan->paths.size()) break;
        auto read = [scan, at] { return load_file(scan->paths[at]); };
        auto outcome = co_await detail::on_pool(std::move(read));
        if (!outcome || outcome->kind == FileOutcome::Kind::failed) {
            scan->failed.store(true);
            break;
        }
        std::lock_guard lock(scan->mutex);
        if (outcome->kind == FileOutcome::Kind::job)
            scan->each(scan->paths[at], std::move(outcome->job));
        else if (outcome->kind == FileOutcome::Kind::unreadable)
            scan->unreadable.push_back(scan->paths[at]);
    }
    bool last = false;
    {
        std::lock_guard lock(scan->mutex);
        last = --scan->running == 0;
    }
    if (last) scan->done.notify_one();
}

latency::JobPhase phase_of(const JobStatus& status) {
    switch (status.index()) {
        case 0: return latency::JobPhase::queued;
        case 1: return latency::JobPhase::transcribing;
        case 2: return latency::JobPhase::succeeded;
        default: return latency::JobPhase::failed;
    }
}

latency::JobFacts facts_of(const Job& job) {
    return latency::JobFacts{job.id,
                             job.request.recording_id,
                             job.request.retry_of_job_id,
                             job.request.options.selection.provider,
                             job.request.options.selection.model,
                             phase_of(job.status)};
}

class ProcessLatency final : public JobLatency {
public:
    void mark(const base::Uuid& recording_id, std::string_view stage) override { latency::mark(recording_id, stage); }
    void start_provider_attempt(const Job& job, std::uint64_t attempt) override {
        latency::start_provider_attempt(facts_of(job), attempt);
    }
    void start_record(const Job& job, const fs::path& latency_file) override {
        latency::start_record(facts_of(job), latency_file);
    }
    void ensure_record(const Job& job, const fs::path& latency_file) override {
        latency::ensure_record(facts_of(job), latency_file);
    }
    void job_stored(const Job& job, const fs::path& latency_file) override {
        latency::job_stored(facts_of(job), latency_file);
    }
    void finish_record(const base::Uuid& recording_id) override { latency::finish_record(recording_id); }
    void fail_pending_record(const fs::path& latency_file, const base::Uuid& job_id) override {
        latency::fail_pending_record(latency_file, job_id);
    }
};

}  // namespace

std::shared_ptr<JobLatency> process_latency() {
    static const auto shared = std::make_shared<ProcessLatency>();
    return shared;
}

api::ApiError job_not_found() {
    return api::ApiError::make(api::ErrorCode::recording_not_found, std::string(job_not_found_message), false);
}

bool named_like_job_file(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name whose only dot leads it has no extension.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") return false;
    return base::uuid_from_text(name.substr(0, dot)).has_value();
}

rt::Task<api::Result<std::vector<fs::path>>> read_dir_entries(fs::path jobs_dir, EachJob each) {
    auto list = [jobs_dir] { return files::list_dir(jobs_dir); };
    auto listed = co_await detail::on_pool(std::move(list));
    if (!listed || !*listed) co_return base::fail(storage_failure());

    auto scan = std::make_shared<Scan>();
    scan->each = std::move(each);
    for (const auto& entry : **listed)
        if (named_like_job_file(entry.name)) scan->paths.push_back(jobs_dir / entry.name);
    if (scan->paths.empty()) co_return std::vector<fs::path>{};

    scan->running = std::min(concurrent_loads, scan->paths.size());
    auto executor = co_await asio::this_coro::executor;
    const std::size_t workers = scan->running;
    for (std::size_t i = 0; i < workers; ++i) rt::spawn(executor, scan_worker(scan), "job folder scan");
    auto finished = scan->done.notified();
    co_await std::move(finished);

    if (scan->failed.load()) co_return base::fail(storage_failure());
    co_return std::move(scan->unreadable);
}

rt::Task<api::Result<std::vector<Job>>> list_job_files(fs::path jobs_dir) {
    auto gathered = std::make_shared<std::vector<Job>>();
    auto sources = std::make_shared<ScanSources>();
    EachJob keep = [gathered, sources](const fs::path& file, Job&& job) {
        if (sources->take(file, std::move(job))) gathered->push_back(std::move(job));
    };
    auto loaded = co_await read_dir_entries(std::move(jobs_dir), std::move(keep));
    if (!loaded) co_return base::fail(std::move(loaded.error()));
    auto jobs = std::move(*gathered);
    for (auto& [file, job] : std::move(*sources).found_elsewhere()) jobs.push_back(std::move(job));
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return key_of(a) < key_of(b); });
    co_return jobs;
}

JobStore::JobStore(JobStoreConfig config) : config_(std::move(config)) {}

fs::path JobStore::job_path(const base::Uuid& id) const { return config_.jobs_dir / own_name(id); }

fs::path JobStore::file_of(const base::Uuid& id) const {
    std::lock_guard lock(elsewhere_mutex_);
    if (auto found = elsewhere_.find(id); found != elsewhere_.end()) return found->second;
    return job_path(id);
}

fs::path JobStore::latency_path() const { return data_dir() / "latency.json"; }

std::uint64_t JobStore::now_ms() const { return config_.clock ? config_.clock() : base::unix_now_ms(); }

void JobStore::log(LogLevel level, std::string_view message) const {
    if (config_.diagnostics) config_.diagnostics(level, log_target, message);
}

std::size_t JobStore::queue_slots_held() const {
    std::lock_guard lock(slots_mutex_);
    return queue_slots_.size();
}

void JobStore::release_slot(const base::Uuid& id) {
    QueueSlot slot;
    {
        std::lock_guard lock(slots_mutex_);
        auto found = queue_slots_.find(id);
        if (found == queue_slots_.end()) return;
        slot = std::move(found->second);
        queue_slots_.erase(found);
    }
    // The limiter's count goes down here, outside the short lock.
}

void JobStore::set_aside(const fs::path& file, std::string_view why) {
    // Only a file really moved is logged, so each bad file is reported once.
    if (!recordings::disk::set_aside_corrupt(file)) return;
    std::string message = "Set aside unreadable job file ";
    message += file.filename().string();
    message += " as .corrupt: ";
    message += why;
    log(LogLevel::warning, message);
}

rt::Task<api::Result<Job>> JobStore::load_job(base::Uuid id) {
    auto path = file_of(id);
    auto read = [path, id]() -> FileOutcome {
        auto there = files::exists(path);
        if (!there) return {FileOutcome::Kind::failed, {}};
        if (!*there) return {FileOutcome::Kind::vanished, {}};
        auto outcome = load_file(path);
        // The file holds another job, which is indexed under its own id: this one is not there.
        if (outcome.kind == FileOutcome::Kind::job && outcome.job.id != id) return {FileOutcome::Kind::vanished, {}};
        return outcome;
    };
    auto outcome = co_await detail::on_pool(std::move(read));
    if (!outcome || outcome->kind == FileOutcome::Kind::failed) co_return base::fail(storage_failure());
    if (outcome->kind == FileOutcome::Kind::vanished) co_return base::fail(job_not_found());
    if (outcome->kind == FileOutcome::Kind::unreadable) {
        // One bad record never blocks the store: it goes aside, and the index forgets it.
        auto aside = [this, path] {
            set_aside(path, unreadable_reason);
            return true;
        };
        co_await detail::on_pool(std::move(aside));
        rescan_.store(true);
        co_return base::fail(job_not_found());
    }
    co_return std::move(outcome->job);
}

rt::Task<api::Result<void>> JobStore::load_index_locked() {
    const bool rescan = rescan_.exchange(false);
    if (index_ && !rescan) co_return api::Result<void>{};
    index_.reset();

    // Only the keys of each job stay in memory.
    auto index = std::make_shared<JobIndex>();
    auto sources = std::make_shared<ScanSources>();
    EachJob insert = [index, sources](const fs::path& file, Job&& job) {
        if (sources->take(file, std::move(job))) index->insert(job);
    };
    auto dir = config_.jobs_dir;
    auto loaded = co_await read_dir_entries(std::move(dir), std::move(insert));
    if (!loaded) co_return base::fail(std::move(loaded.error()));
    if (!loaded->empty()) {
        auto aside = [this, unreadable = std::move(*loaded)] {
            for (const auto& file : unreadable) set_aside(file, unreadable_reason);
            return true;
        };
        co_await detail::on_pool(std::move(aside));
    }
    // A job found only under another name is indexed under its own id and read from that file.
    std::map<base::Uuid, fs::path> elsewhere;
    for (auto& [file, job] : std::move(*sources).found_elsewhere()) {
        index->insert(job);
        elsewhere.emplace(job.id, std::move(file));
    }
    {
        std::lock_guard lock(elsewhere_mutex_);
        elsewhere_ = std::move(elsewhere);
    }

    // Active jobs hold a queue slot, taken here for those found on disk whatever the limit.
    std::vector<QueueSlot> released;
    {
        std::lock_guard lock(slots_mutex_);
        std::set<base::Uuid> active;
        for (const auto& key : index->active_jobs) active.insert(key.id);
        for (auto it = queue_slots_.begin(); it != queue_slots_.end();) {
            if (active.contains(it->first)) {
                ++it;
                continue;
            }
            released.push_back(std::move(it->second));
            it = queue_slots_.erase(it);
        }
        if (config_.work)
            for (const auto& key : index->active_jobs) {
                if (queue_slots_.contains(key.id)) continue;
                auto slot = config_.work->reserve_queue_slot(true);
                if (slot) queue_slots_.emplace(key.id, std::move(*slot));
            }
    }
    index_ = std::move(*index);
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> JobStore::ensure_index() {
    auto guard = co_await index_lock_.lock();
    co_return co_await load_index_locked();
}

rt::Task<void> JobStore::unload_index() {
    auto guard = co_await index_lock_.lock();
    index_.reset();
}

rt::Task<rt::AsyncMutex::Guard> JobStore::lock_writes() { co_return co_await index_lock_.lock(); }

rt::Task<api::Result<bool>> JobStore::has_active_job_locked(base::Uuid recording_id) {
    auto indexed = co_await load_index_locked();
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    for (const auto& key : index_->active_jobs) {
        auto found = index_->recording_by_job.find(key.id);
        if (found != index_->recording_by_job.end() && found->second == recording_id) co_return true;
    }
    co_return false;
}

rt::Task<api::Result<Job>> JobStore::update_job(base::Uuid id, JobTransition transition, bool cancel_retries) {
    auto guard = co_await index_lock_.lock();
    co_return co_await update_locked(id, std::move(transition), cancel_retries);
}

rt::Task<api::Result<Job>> JobStore::cancel_retries(base::Uuid id) {
    JobTransition transition{Queued{}, std::nullopt};
    co_return co_await update_job(id, std::move(transition), true);
}

rt::Task<api::Result<Job>> JobStore::update_status(base::Uuid id, JobStatus status) {
    JobTransition transition{std::move(status), std::nullopt};
    co_return co_await update_job(id, std::move(transition), false);
}

rt::Task<api::Result<Job>> JobStore::update_locked(base::Uuid id, JobTransition transition, bool cancel_retries) {
    auto indexed = co_await load_index_locked();
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    auto stored = co_await load_job(id);
    if (!stored) co_return base::fail(std::move(stored.error()));

    auto applied = apply_transition(std::move(*stored), std::move(transition), cancel_retries, now_ms());
    if (!applied) co_return base::fail(std::move(applied.error()));
    if (!applied->write) co_return std::move(applied->job);
    Job job = std::move(applied->job);

    // Figures of an earlier attempt must not attach to a new one; a finished job takes its own.
    if (config_.take_audio_preparation && !std::holds_alternative<Queued>(job.status)) {
        auto figures = config_.take_audio_preparation(job.request.recording_id);
        if (figures && is_final(job.status)) job.audio_preparation = *figures;
    }

    std::string bytes = json_records::to_compact(job);
    if (bytes.size() > max_record_bytes)
        co_return base::fail(
            api::ApiError::make(api::ErrorCode::storage_failed, std::string(record_too_large_message), true));

    auto path = job_path(id);
    // Held until the record is written (or the write failed), then given back to the ledger.
    std::optional<limits::storage::StorageReservation> reservation;
    if (config_.ledger) {
        auto ledger = config_.ledger;
        auto root = data_dir();
        auto key = path;
        auto reserved = co_await limits::storage::reserve(std::move(ledger), std::move(root), std::move(key), bytes.size());
        if (!reserved) co_return base::fail(std::move(reserved.error()));
        reservation.emplace(std::move(*reserved));
    }

    auto written = co_await recordings::disk::write_bytes_atomic(std::move(path), std::move(bytes));
    if (!written) {
        // The folder may now differ from the index: the next index operation scans it again.
        index_.reset();
        co_return base::fail(std::move(written.error()));
    }

    // The job now has a file of its own name, which speaks for it from here on; the copy it was
    // read from goes, so no later scan meets an older record of it.
    std::optional<fs::path> former;
    {
        std::lock_guard lock(elsewhere_mutex_);
        if (auto found = elsewhere_.find(id); found != elsewhere_.end()) {
            former = std::move(found->second);
            elsewhere_.erase(found);
        }
    }
    if (former) {
        // Never a folder with content: a plain file, or nothing when it changed meanwhile.
        auto remove = [file = std::move(*former)] {
            std::error_code ignored;
            return fs::remove(file, ignored);
        };
        co_await detail::on_pool(std::move(remove));
    }

    index_->insert(job);
    if (is_final(job.status)) release_slot(id);
    if (config_.latency)
        config_.latency->mark(job.request.recording_id,
                              std::holds_alternative<Succeeded>(job.status) ? "raw_result_durable" : "job_status_durable");
    announce_change(job);
    reservation.reset();
    co_return job;
}

rt::Task<api::Result<std::vector<Job>>> JobStore::reload() {
    auto guard = co_await index_lock_.lock();
    auto indexed = co_await load_index_locked();
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    const std::vector<JobKey> active(index_->active_jobs.begin(), index_->active_jobs.end());
    std::vector<Job> jobs;
    jobs.reserve(active.size());
    for (const auto& key : active) {
        auto job = co_await load_job(key.id);
        if (job) {
            jobs.push_back(std::move(*job));
            continue;
        }
        // A job whose file went away (or was set aside) is no work; the next scan drops it.
        if (job.error().code == api::ErrorCode::recording_not_found) {
            rescan_.store(true);
            continue;
        }
        co_return base::fail(std::move(job.error()));
    }
    co_return jobs;
}

rt::Task<api::Result<std::vector<base::Uuid>>> JobStore::succeeded_job_ids() {
    auto guard = co_await index_lock_.lock();
    auto indexed = co_await load_index_locked();
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    std::vector<base::Uuid> ids;
    ids.reserve(index_->succeeded_jobs.size());
    for (const auto& key : index_->succeeded_jobs) ids.push_back(key.id);
    co_return ids;
}

rt::Task<api::Result<std::vector<base::Uuid>>> JobStore::pending_cleanup_ids() {
    auto guard = co_await index_lock_.lock();
    auto indexed = co_await load_index_locked();
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    co_return std::vector<base::Uuid>(index_->pending_cleanups.begin(), index_->pending_cleanups.end());
}

rt::Task<api::Result<std::set<base::Uuid>>> JobStore::recording_ids() {
    auto guard = co_await index_lock_.lock();
    auto indexed = co_await load_index_locked();
    if (!indexed) co_return base::fail(std::move(indexed.error()));
    std::set<base::Uuid> recordings;
    for (const auto& [job, recording] : index_->recording_by_job) recordings.insert(recording);
    co_return recordings;
}

void JobStore::announce_change(const Job& job) {
    auto snapshot = std::make_shared<const Job>(job);
    events_.push(snapshot);
    changes_.send(std::move(snapshot));
    if (config_.data_changed) config_.data_changed();
}

void JobStore::announce_removal() {
    events_.invalidate();
    if (config_.data_changed) config_.data_changed();
}

rt::Task<void> JobStore::record_latency(Job job) {
    auto latency = config_.latency;
    if (!latency) co_return;
    auto store = [latency, job = std::move(job), file = latency_path()] {
        latency->job_stored(job, file);
        return true;
    };
    co_await detail::on_pool(std::move(store));
}

rt::Task<api::Result<void>> delete_recording_when_idle(JobStore& jobs, recordings::store::RecordingStore& recordings,
                                                       base::Uuid recording_id) {
    auto writes = co_await jobs.lock_writes();
    auto listed = co_await list_job_files(jobs.jobs_dir());
    if (!listed) co_return base::fail(std::move(listed.error()));
    for (const Job& job : *listed) {
        const bool unfinished =
            std::holds_alternative<Queued>(job.status) || std::holds_alternative<Transcribing>(job.status);
        if (unfinished && job.request.recording_id == recording_id)
            co_return base::fail(api::ApiError::make(api::ErrorCode::idempotency_conflict,
                                                     std::string(recording_has_active_jobs_message), true));
    }
    auto deleted = co_await recordings::deletion::delete_recording(recordings, recording_id);
    jobs.announce_removal();
    co_return deleted;
}

}  // namespace jobs::disk
