#include "latency/record.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "recordings/disk.h"

#include <algorithm>
#include <system_error>

namespace latency {
namespace {

namespace files = platform::files;

bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool within_limits(const Record& record) {
    if (!is_hex_digest(record.model_sha256)) return false;
    for (const auto& [stage, duration] : record.stages_ms)
        if (duration > max_stage_ms) return false;
    return record.provider_attempt <= max_provider_attempt;
}

struct Loaded {
    std::vector<Record> records;
    bool rejected = false;  // a file is there but breaks a rule
};

Loaded read_records(const std::filesystem::path& path) {
    try {
        auto status = files::lstat(path);
        if (!status) return {};
        if (status->size > max_file_bytes) return {{}, true};
        auto bytes = files::read_file(path);
        // The file may have grown between the two looks.
        if (!bytes || bytes->size() > max_file_bytes) return {{}, true};
        auto document = json_records::read_bytes<Export>(*bytes);
        if (!document || document->records.size() > max_records) return {{}, true};
        if (!std::all_of(document->records.begin(), document->records.end(), within_limits)) return {{}, true};
        return {std::move(document->records), false};
    } catch (...) {
        return {{}, true};
    }
}

}  // namespace

std::filesystem::path file_path(const std::filesystem::path& data_dir) { return data_dir / "latency.json"; }

std::vector<Record> load(const std::filesystem::path& path) { return read_records(path).records; }

std::vector<Record> load_for_update(const std::filesystem::path& path) {
    Loaded loaded = read_records(path);
    // An earlier copy set aside is never replaced.
    if (loaded.rejected) (void)recordings::disk::set_aside_corrupt(path);
    return std::move(loaded.records);
}

base::IoResult<void> save(const std::filesystem::path& path, const std::vector<Record>& records) {
    try {
        const std::string bytes = json_records::to_compact(Export{records});
        if (bytes.size() > max_file_bytes) return base::fail(std::make_error_code(std::errc::file_too_large));
        return recordings::disk::replace_file(path, bytes);
    } catch (...) {
        return base::fail(std::make_error_code(std::errc::not_enough_memory));
    }
}

bool FileLock::run(const std::function<void()>& work) {
    std::lock_guard lock(mutex_);
    if (unusable_) return false;
    try {
        work();
    } catch (...) {
        unusable_ = true;
    }
    return true;
}

FileLock& file_lock() {
    static FileLock lock;
    return lock;
}

void update_mode_record(const std::filesystem::path& path, const base::Uuid& attempt_id, ModeKind mode, Stage stage,
                        std::uint64_t duration_ms, AttemptOutcome outcome) {
    if (duration_ms > max_stage_ms) return;
    file_lock().run([&] {
        // Writes only when it found the attempt, so never over a file that failed to load.
        auto records = load(path);
        // Of an attempt with several provider attempts, the latest one stored.
        auto latest = std::find_if(records.rbegin(), records.rend(),
                                   [&](const Record& record) { return record.attempt_id == attempt_id; });
        if (latest == records.rend()) return;
        latest->mode = mode;
        latest->stages_ms[stage] = duration_ms;
        latest->stage_outcomes[stage] = outcome;
        (void)save(path, records);
    });
}

void fail_pending_record(const std::filesystem::path& path, const base::Uuid& attempt_id) {
    file_lock().run([&] {
        auto records = load_for_update(path);
        for (auto& record : records)
            if (record.attempt_id == attempt_id && record.outcome == AttemptOutcome::pending)
                record.outcome = AttemptOutcome::failed;
        (void)save(path, records);
    });
}

}  // namespace latency
