#include "cleanup/modes/retention.h"

#include "cleanup/modes/captured.h"
#include "cleanup/modes/draft_runs.h"
#include "cleanup/modes/store.h"
#include "jobs/disk.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <string>

namespace cleanup::modes::retention {
namespace {

namespace fs = std::filesystem;
namespace disk = recordings::disk;
namespace files = platform::files;
using Clock = std::chrono::system_clock;

bool holds_context(const ContextSnapshot& context) {
    return !context.application.empty() || !context.selected_text.empty() || !context.clipboard.empty();
}

bool is_final(const AttemptState& state) { return !std::holds_alternative<AttemptPending>(state); }

// One warning per bad file met; one that could not be moved stays where it is and says so.
void log_set_aside(const store::ModeStore& store, std::string_view what, bool moved) {
    std::string message(what);
    if (!moved) message += " (could not be moved aside)";
    if (store.log) store.log(jobs::LogLevel::warning, store::log_target, message);
}

// The extension after the last dot, unless that dot starts the name.
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::uint64_t whole_ms(Clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// What became of one snapshot whose context was to be erased.
enum class Erasure { done, set_aside, left_bad };

// Blocking: the snapshot's context emptied and marked erased, unless there is no snapshot or it
// holds nothing to erase. One read; the file is rewritten only when it changes. A snapshot that is
// not a file, does not read or is not a CapturedMode is moved aside as `.corrupt`: no context is
// left where the program looks, and the store does not fail on it at every opening.
base::IoResult<Erasure> erase_snapshot_context(const fs::path& file) {
    auto status = files::lstat(file);
    if (!status) {
        if (status.error() == std::errc::no_such_file_or_directory) return Erasure::done;
        return base::fail(status.error());
    }
    if (status->type == files::FileType::regular) {
        auto bytes = files::read_file(file);
        if (!bytes) {
            if (bytes.error() == std::errc::no_such_file_or_directory) return Erasure::done;
            if (disk::passing_failure(bytes.error())) return base::fail(bytes.error());
        } else if (auto snapshot = json_records::read_bytes<CapturedMode>(*bytes)) {
            if (!holds_context(snapshot->context) && !snapshot->context_pending) return Erasure::done;
            snapshot->context = ContextSnapshot{};
            snapshot->context_erased = true;
            snapshot->context_pending = false;
            if (auto written = disk::replace_file(file, json_records::to_compact(*snapshot)); !written)
                return base::fail(written.error());
            return Erasure::done;
        }
    }
    return disk::set_aside_corrupt(file) ? Erasure::set_aside : Erasure::left_bad;
}

// What the blocking pass over some folders leaves to its task.
struct FolderPass {
    // Final live records, in the order met, whose recordings' context is to be erased.
    std::vector<ProcessingAttempt> to_discard;
    // Per record set aside: whether it could be moved.
    std::vector<bool> set_aside;
    // The step that ended the pass early; the folders and records before it were dealt with.
    std::optional<api::ApiError> failure;
};

// Blocking: one listing of the job folder; its old temporary files go, then each plain `.json`
// record is read once, one that does not read or parse set aside, a final one sealed where needed.
// False when a step failed (pass.failure).
bool pass_job_folder(const fs::path& dir, Clock::time_point started, FolderPass& pass) {
    auto entries = files::list_dir(dir);
    if (!entries) {
        pass.failure = disk::storage_failed(entries.error());
        return false;
    }
    if (auto temporaries = disk::sweep_listed_temporaries(dir, *entries, started); !temporaries) {
        pass.failure = disk::storage_failed(temporaries.error());
        return false;
    }
    for (const auto& entry : *entries) {
        if (entry.type != files::FileType::regular || extension_of(entry.name) != "json") continue;
        const fs::path file = dir / entry.name;
        auto bytes = files::read_file(file);
        if (!bytes) {
            if (bytes.error() == std::errc::no_such_file_or_directory) continue;
            if (disk::passing_failure(bytes.error())) {
                pass.failure = disk::storage_failed(bytes.error());
                return false;
            }
        }
        std::optional<ProcessingAttempt> read;
        if (bytes) {
            if (auto parsed = json_records::read_bytes<ProcessingAttempt>(*bytes)) read = std::move(*parsed);
        }
        if (!read) {
            pass.set_aside.push_back(disk::set_aside_corrupt(file).has_value());
            continue;
        }
        ProcessingAttempt& record = *read;
        if (!is_final(record.state)) continue;
        if (!record.request_digest || holds_context(record.request.context)) {
            if (auto sealed = captured::seal_request(record); !sealed) {
                pass.failure = std::move(sealed.error());
                return false;
            }
            if (auto written = disk::replace_file(file, json_records::to_compact(record)); !written) {
                pass.failure = disk::storage_failed(written.error());
                return false;
            }
        }
        if (record.id == record.job_id) pass.to_discard.push_back(std::move(record));
    }
    return true;
}

struct Selected {
    bool is_captures = false;
    std::string name;  // in the modes folder
};

// Blocking: the folders the sweep may visit, in listing order; whether a job folder changed since
// the cutoff is asked by its pass, so that those lookups spread over the sweep's width.
base::IoResult<std::vector<Selected>> select_folders(const fs::path& root) {
    auto entries = files::list_dir(root);
    if (!entries) return base::fail(entries.error());
    std::vector<Selected> selected;
    selected.reserve(entries->size());
    for (auto& entry : *entries) {
        const bool captures = entry.name == "captures";
        if (!captures && !base::uuid_from_text(entry.name)) continue;
        if (entry.type != files::FileType::directory) continue;  // links, files and the rest
        selected.push_back({captures, std::move(entry.name)});
    }
    return selected;
}

// Blocking: the folders in order, until a step fails; `captures` only loses its old temporaries.
// With a cutoff, a job folder last changed before it is passed over; one whose time cannot be
// read is visited, so that its own listing reports what is wrong.
FolderPass pass_folders(const fs::path& root, const std::vector<Selected>& folders,
                        std::optional<Clock::time_point> cutoff, Clock::time_point started) {
    FolderPass pass;
    // Each trip holds its own descriptor: trips in flight at once would contend on a shared one.
    base::IoResult<files::File> root_dir = base::fail(std::make_error_code(std::errc::bad_file_descriptor));
    if (cutoff) root_dir = files::open_dir(root);
    for (const auto& folder : folders) {
        if (folder.is_captures) {
            if (auto temporaries = disk::sweep_temporaries(root / folder.name, started); !temporaries) {
                pass.failure = disk::storage_failed(temporaries.error());
                return pass;
            }
            continue;
        }
        if (cutoff && root_dir) {
            auto time = files::entry_time(*root_dir, folder.name);
            if (time && time->modified < *cutoff) continue;
        }
        if (!pass_job_folder(root / folder.name, started, pass)) return pass;
    }
    return pass;
}

rt::Task<api::Result<void>> sweep_folders(store::ModeStore& store, std::vector<Selected> folders,
                                          std::optional<Clock::time_point> cutoff, Clock::time_point started);

rt::Task<api::Result<bool>> run_pass(store::ModeStore& store, std::vector<Selected> folders,
                                     std::optional<Clock::time_point> cutoff, Clock::time_point started) {
    auto done = co_await sweep_folders(store, std::move(folders), cutoff, started);
    if (!done) co_return base::fail(std::move(done.error()));
    co_return true;
}

// Whether `name` belongs to the recording: `<id>.json`, `<id>.json.corrupt` or a temporary file
// `<id>.<...>.tmp`; an earlier set-aside that found `.corrupt` taken is `<id>.json.<uuid>.corrupt`.
bool belongs_to(std::string_view name, std::string_view id) {
    if (name.size() <= id.size() || name.substr(0, id.size()) != id || name[id.size()] != '.') return false;
    const std::string_view rest = name.substr(id.size());
    if (rest == ".json" || rest == ".json.corrupt") return true;
    if (rest.starts_with(".json.") && rest.ends_with(".corrupt")) return true;
    return extension_of(name) == "tmp";
}

// Blocking: removes what belongs to the recordings, with one listing.
base::IoResult<void> remove_files_of(const fs::path& captures, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        if (auto gone = files::remove_tree(captures / (id + ".json")); !gone) return gone;
    }
    auto entries = files::list_dir(captures);
    if (!entries) {
        if (entries.error() == std::errc::no_such_file_or_directory) return {};
        return base::fail(entries.error());
    }
    for (const auto& entry : *entries) {
        const bool ours = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return belongs_to(entry.name, id); });
        if (!ours) continue;
        // Leftovers of writes are files; a snapshot set aside may be whatever stood in its place.
        if (entry.type != files::FileType::regular && extension_of(entry.name) == "tmp") continue;
        if (auto gone = files::remove_tree(captures / entry.name); !gone) return gone;
    }
    return {};
}

struct Candidate {
    base::Uuid recording_id;
    fs::path file;
};

// Blocking: the `<uuid>.json` files of `captures` whose recording is unknown and that are older
// than `before`.
base::IoResult<std::vector<Candidate>> stale_snapshots(const fs::path& captures, const std::set<base::Uuid>& known,
                                                       Clock::time_point before) {
    auto entries = files::list_dir(captures);
    if (!entries) {
        if (entries.error() == std::errc::no_such_file_or_directory) return std::vector<Candidate>{};
        return base::fail(entries.error());
    }
    std::vector<Candidate> found;
    for (const auto& entry : *entries) {
        if (entry.type != files::FileType::regular || extension_of(entry.name) != "json") continue;
        auto id = base::uuid_from_text(std::string_view(entry.name).substr(0, entry.name.size() - 5));
        if (!id || known.contains(*id)) continue;
        fs::path file = captures / entry.name;
        auto status = files::lstat(file);
        if (!status || status->modified >= before) continue;
        found.push_back({*id, std::move(file)});
    }
    return found;
}

}  // namespace

namespace {

// The snapshot file of the job's recording; none for a deleted job.
rt::Task<api::Result<std::optional<fs::path>>> snapshot_of_job(store::ModeStore& store, base::Uuid job_id) {
    auto job = co_await store.jobs->load_job(job_id);
    if (!job) {
        if (job.error().code == api::ErrorCode::recording_not_found) co_return std::optional<fs::path>{};
        co_return base::fail(std::move(job.error()));
    }
    co_return captured::snapshot_path(store, job->request.recording_id);
}

// The snapshots' context erased, in order, until one fails; each bad snapshot set aside is logged.
rt::Task<api::Result<void>> erase_snapshots(const store::ModeStore& store, std::vector<fs::path> snapshots) {
    if (snapshots.empty()) co_return api::Result<void>{};
    auto erase = [snapshots = std::move(snapshots)]() -> base::IoResult<std::vector<Erasure>> {
        std::vector<Erasure> bad;
        for (const auto& file : snapshots) {
            auto erased = erase_snapshot_context(file);
            if (!erased) return base::fail(erased.error());
            if (*erased != Erasure::done) bad.push_back(*erased);
        }
        return bad;
    };
    auto erased = co_await rt::blocking_io(std::move(erase));
    if (!erased) co_return base::fail(disk::storage_failed(erased.error()));
    for (const Erasure bad : *erased) log_set_aside(store, captured::corrupt_snapshot_message, bad == Erasure::set_aside);
    co_return api::Result<void>{};
}

// The folders' file work in one trip to the pool; the erasures, which need the jobs, in one more.
rt::Task<api::Result<void>> sweep_folders(store::ModeStore& store, std::vector<Selected> folders,
                                          std::optional<Clock::time_point> cutoff, Clock::time_point started) {
    auto work = [root = store.root, folders = std::move(folders), cutoff, started]() -> FolderPass {
        try {
            return pass_folders(root, folders, cutoff, started);
        } catch (...) {
            FolderPass failed;
            failed.failure = disk::storage_failed(std::current_exception());
            return failed;
        }
    };
    FolderPass pass;
    try {
        pass = co_await rt::blocking(std::move(work));
    } catch (...) {
        co_return base::fail(disk::storage_failed(std::current_exception()));
    }
    for (const bool moved : pass.set_aside) log_set_aside(store, corrupt_record_message, moved);
    std::vector<fs::path> snapshots;
    std::optional<api::ApiError> failure;
    for (const auto& record : pass.to_discard) {
        auto snapshot = co_await snapshot_of_job(store, record.job_id);
        if (!snapshot) {
            failure = std::move(snapshot.error());
            break;
        }
        if (*snapshot) snapshots.push_back(std::move(**snapshot));
    }
    if (auto erased = co_await erase_snapshots(store, std::move(snapshots)); !erased) co_return erased;
    if (failure) co_return base::fail(std::move(*failure));
    if (pass.failure) co_return base::fail(std::move(*pass.failure));
    co_return api::Result<void>{};
}

}  // namespace

rt::Task<api::Result<void>> discard_context(store::ModeStore& store, const ProcessingAttempt& attempt) {
    if (!is_final(attempt.state) || attempt.id != attempt.job_id) co_return api::Result<void>{};
    auto snapshot = co_await snapshot_of_job(store, attempt.job_id);
    if (!snapshot) co_return base::fail(std::move(snapshot.error()));
    if (!*snapshot) co_return api::Result<void>{};
    std::vector<fs::path> one;
    one.push_back(std::move(**snapshot));
    co_return co_await erase_snapshots(store, std::move(one));
}

rt::Task<api::Result<void>> remove_captured(store::ModeStore& store, const std::vector<base::Uuid>& recording_ids) {
    for (const auto& id : recording_ids) co_await drafts::discard_draft(store, id);
    std::vector<std::string> ids;
    ids.reserve(recording_ids.size());
    for (const auto& id : recording_ids) ids.push_back(id.to_string());
    auto remove = [captures = store.root / "captures", ids = std::move(ids)] { return remove_files_of(captures, ids); };
    auto removed = co_await rt::blocking_io(std::move(remove));
    // Waiters for a pending context read again and find the snapshot gone (or still there).
    store.changed.notify_waiters();
    if (!removed) co_return base::fail(disk::storage_failed(removed.error()));
    co_return api::Result<void>{};
}

namespace {

// What one job's folder holds for sealing: its records, the leftovers of interrupted writes, and
// per bad record set aside whether it could be moved.
struct JobFiles {
    std::vector<std::pair<fs::path, ProcessingAttempt>> records;
    std::vector<fs::path> leftovers;
    std::vector<bool> set_aside;
};

// Blocking. A missing folder holds nothing; entries other than `.json` files and `.tmp` are left
// alone; a record that does not read or parse is set aside, so that it holds no deletion up.
base::IoResult<JobFiles> scan_job_folder(const fs::path& dir) {
    JobFiles found;
    auto there = files::exists(dir);
    if (!there) return base::fail(there.error());
    if (!*there) return found;
    auto entries = files::list_dir(dir);
    if (!entries) return base::fail(entries.error());
    for (const auto& entry : *entries) {
        const auto extension = extension_of(entry.name);
        if (extension == "json") {
            if (entry.type != files::FileType::regular) continue;
            auto bytes = files::read_file(dir / entry.name);
            if (!bytes) {
                if (bytes.error() == std::errc::no_such_file_or_directory) continue;
                if (disk::passing_failure(bytes.error())) return base::fail(bytes.error());
            } else if (auto record = json_records::read_bytes<ProcessingAttempt>(*bytes)) {
                found.records.emplace_back(dir / entry.name, std::move(*record));
                continue;
            }
            found.set_aside.push_back(disk::set_aside_corrupt(dir / entry.name).has_value());
        } else if (extension == "tmp") {
            found.leftovers.push_back(dir / entry.name);
        }
    }
    return found;
}

}  // namespace

rt::Task<api::Result<void>> seal_job_records(store::ModeStore& store, const std::set<base::Uuid>& running,
                                             std::vector<base::Uuid> job_ids) {
    JobFiles all;
    for (const auto& job_id : job_ids) {
        auto scan = [dir = store.job_dir(job_id)] { return scan_job_folder(dir); };
        auto found = co_await rt::blocking_io(std::move(scan));
        if (!found) co_return base::fail(disk::storage_failed(found.error()));
        for (const bool moved : found->set_aside) log_set_aside(store, corrupt_record_message, moved);
        for (auto& record : found->records) {
            if (running.count(record.second.id))
                co_return base::fail(
                    api::ApiError::make(api::ErrorCode::provider_unavailable, std::string(busy_discard_message), true));
            all.records.push_back(std::move(record));
        }
        for (auto& leftover : found->leftovers) all.leftovers.push_back(std::move(leftover));
    }
    for (auto& [path, record] : all.records) {
        if (auto sealed = captured::seal_request_in_any_state(record); !sealed) co_return base::fail(std::move(sealed.error()));
        if (auto written = co_await disk::write_json_atomic(path, record); !written)
            co_return base::fail(std::move(written.error()));
    }
    auto remove = [leftovers = std::move(all.leftovers)]() -> base::IoResult<void> {
        for (const auto& leftover : leftovers) {
            std::error_code error;
            fs::remove(leftover, error);
            if (error) return base::fail(error);
        }
        return {};
    };
    if (auto removed = co_await rt::blocking_io(std::move(remove)); !removed)
        co_return base::fail(disk::storage_failed(removed.error()));
    co_return api::Result<void>{};
}

rt::Task<api::Result<void>> remove_captured(store::ModeStore& store, base::Uuid recording_id) {
    const std::vector<base::Uuid> one(1, recording_id);
    co_return co_await remove_captured(store, one);
}

std::optional<std::uint64_t> read_marker(std::string_view bytes) {
    const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0, end = bytes.size();
    while (begin < end && white(bytes[begin])) ++begin;
    while (end > begin && white(bytes[end - 1])) --end;
    const std::string_view digits = bytes.substr(begin, end - begin);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

rt::Task<api::Result<void>> sweep(store::ModeStore& store) {
    const fs::path marker = store.root / marker_name;
    std::optional<Clock::time_point> cutoff;
    {
        auto read = [marker] { return files::read_file(marker); };
        auto bytes = co_await rt::blocking_io(std::move(read));
        const auto value = bytes ? read_marker(*bytes) : std::nullopt;
        const auto now_ms = whole_ms(Clock::now());
        // A marker from the future (the clock was set back) would skip folders for good.
        if (value && *value <= now_ms)
            cutoff = Clock::time_point(std::chrono::milliseconds(*value)) - sweep_overlap;
    }
    const Clock::time_point started = Clock::now();

    auto select = [root = store.root] { return select_folders(root); };
    auto selected = co_await rt::blocking_io(std::move(select));
    if (!selected) co_return base::fail(disk::storage_failed(selected.error()));

    // The passes and their wake-ups on one strand; dropping a child abandons its pass.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::deque<std::vector<Selected>> groups;
    for (auto& folder : *selected) {
        if (groups.empty() || groups.back().size() == folders_per_trip) groups.emplace_back();
        groups.back().push_back(std::move(folder));
    }
    auto passes = [&store, waiting = std::move(groups), cutoff, started]() mutable -> rt::Task<api::Result<void>> {
        std::vector<rt::Child<api::Result<bool>>> running;
        rt::Event wake;
        while (!waiting.empty() || !running.empty()) {
            while (!waiting.empty() && running.size() < sweep_width) {
                running.push_back(co_await rt::start_child(run_pass(store, std::move(waiting.front()), cutoff, started), wake));
                waiting.pop_front();
            }
            bool any = false;
            for (auto it = running.begin(); it != running.end();) {
                if (!it->finished()) {
                    ++it;
                    continue;
                }
                any = true;
                auto outcome = it->take();
                it = running.erase(it);
                if (!outcome) co_return base::fail(std::move(outcome.error()));
            }
            if (!any && !running.empty()) co_await wake.wait();
        }
        co_return api::Result<void>{};
    };
    auto swept = co_await asio::co_spawn(strand, passes(), asio::use_awaitable);
    if (!swept) co_return swept;
    co_return co_await disk::write_json_atomic(marker, whole_ms(started));
}

rt::Task<api::Result<std::size_t>> reconcile_captures(store::ModeStore& store, std::set<base::Uuid> known,
                                                      Clock::time_point launch) {
    const fs::path captures = store.root / "captures";
    const Clock::time_point before = launch - launch_slack;
    auto find = [captures, known = std::move(known), before] { return stale_snapshots(captures, known, before); };
    auto found = co_await rt::blocking_io(std::move(find));
    if (!found) co_return base::fail(disk::storage_failed(found.error()));
    std::size_t removed = 0;
    for (const auto& candidate : *found) {
        auto guard = co_await store.mode_lock.lock();
        // Looked at again under the lock: a capture that started meanwhile wrote it anew.
        auto check = [file = candidate.file, before] {
            auto status = files::lstat(file);
            return status && status->type == files::FileType::regular && status->modified < before;
        };
        const bool still_stale = co_await rt::blocking(std::move(check));
        if (!still_stale) continue;
        if (auto gone = co_await remove_captured(store, candidate.recording_id); !gone)
            co_return base::fail(std::move(gone.error()));
        // A snapshot named by another text form of its id (capitals, braces) goes by its own name.
        if (candidate.file != captured::snapshot_path(store, candidate.recording_id)) {
            auto remove_named = [file = candidate.file]() -> base::IoResult<bool> {
                std::error_code error;
                fs::remove(file, error);
                if (error) return base::fail(error);
                return true;
            };
            auto named = co_await rt::blocking_io(std::move(remove_named));
            if (!named) co_return base::fail(disk::storage_failed(named.error()));
        }
        ++removed;
    }
    co_return removed;
}

}  // namespace cleanup::modes::retention
