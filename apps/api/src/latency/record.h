#pragma once
// Latency records of transcription attempts and their file, `latency.json` in the data
// directory: the record and its value sets, the strict load (a file that breaks any rule holds no
// records), the atomic save, and the two direct changes of stored records. Every operation is
// best-effort and blocking: call it from the blocking pool, never from an executor thread.
//
// Lock order: the latency file lock before the active-record lock; the trace table's lock is
// never held together with either.
#include "base/result.h"
#include "base/uuid.h"
#include "json_records/descriptor.h"
#include "providers/records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace latency {

using providers::ProviderId;

// The kind of mode chosen for a recording. Kept here until the mode store's records exist.
enum class ModeKind : std::uint8_t { regular, super, command };

// The measured stages, in the order both stage maps keep and write them.
enum class Stage : std::uint8_t {
    capture_readiness,
    capture_handoff,
    native_import,
    import_maintenance_wait,
    import_budget_wait,
    preparation,
    upload,
    queue,
    asr,
    cleanup,
    raw_availability,
    insertion,
    stop_to_insertion,
    cloud_request,
};

enum class Platform : std::uint8_t { windows, macos, linux_os, android, browser };
enum class WarmState : std::uint8_t { cold, warm, unknown };
enum class Measurement : std::uint8_t { unclassified, synthetic, physical_device };
enum class AttemptOutcome : std::uint8_t { pending, succeeded, failed };

using StageDurations = std::map<Stage, std::uint64_t>;
using StageOutcomes = std::map<Stage, AttemptOutcome>;

// One transcription attempt's measurements: one per job and provider attempt.
struct Record {
    base::Uuid recording_id;
    base::Uuid attempt_id;  // the job's id
    std::optional<base::Uuid> retry_of;
    std::uint64_t provider_attempt = 0;  // 0 until the first provider attempt, then 1 to 3
    Platform platform = Platform::linux_os;
    ProviderId provider = ProviderId::local;
    std::string model_sha256;  // lowercase hex SHA-256 of the model name
    ModeKind mode = ModeKind::regular;
    WarmState warm = WarmState::unknown;
    Measurement measurement = Measurement::unclassified;
    AttemptOutcome outcome = AttemptOutcome::pending;
    StageDurations stages_ms;
    StageOutcomes stage_outcomes;

    bool operator==(const Record&) const = default;
};

// The whole file, and the data of the statistics route: oldest record first.
struct Export {
    std::vector<Record> records;

    bool operator==(const Export&) const = default;
};

inline constexpr std::uint64_t max_file_bytes = 2'097'152;
inline constexpr std::size_t max_records = 256;
inline constexpr std::uint64_t max_stage_ms = 604'800'000;  // 7 days
inline constexpr std::uint64_t max_provider_attempt = 3;

// `latency.json` in the data directory.
std::filesystem::path file_path(const std::filesystem::path& data_dir);

// The records in file order; empty when the file is missing, larger than 2 MiB, unreadable, not
// a strict Export, holds more than 256 records, or any record has a malformed digest, a duration
// over 7 days or a provider attempt over 3.
std::vector<Record> load(const std::filesystem::path& path);
// As load, for a change about to replace the file: a file that is there but breaks a rule is
// first moved aside as `latency.json.corrupt`, so the change does not wipe it unseen.
std::vector<Record> load_for_update(const std::filesystem::path& path);

// Encodes in memory (nothing is written above 2 MiB), writes a fresh temporary file beside the
// target, flushes it and renames it over the target, then flushes the folder. The old file stays
// in place until the rename replaces it; a failed save removes its temporary file.
base::IoResult<void> save(const std::filesystem::path& path, const std::vector<Record>& records);

// Serialises every read-modify-write of a latency file. An operation that fails half-way under
// it leaves it unusable: every later operation that needs it does nothing.
class FileLock {
public:
    // Runs `work` under the lock; false when the lock is unusable (then `work` did not run).
    bool run(const std::function<void()>& work);

private:
    std::mutex mutex_;
    bool unusable_ = false;
};

// The process-wide lock of latency files.
FileLock& file_lock();

// The mode pass's stage in the latest stored record of the attempt: its mode, duration and
// outcome. A duration over 7 days, or an attempt without records, changes nothing.
void update_mode_record(const std::filesystem::path& path, const base::Uuid& attempt_id, ModeKind mode, Stage stage,
                        std::uint64_t duration_ms, AttemptOutcome outcome);
// Every pending record of the attempt becomes failed; the file is written in every case.
void fail_pending_record(const std::filesystem::path& path, const base::Uuid& attempt_id);

}  // namespace latency

namespace json_records {

template <>
inline constexpr auto enum_words<latency::ModeKind> = words("ModeKind", {"regular", "super", "command"});
template <>
inline constexpr auto enum_words<latency::Stage> =
    words("Stage", {"capture_readiness", "capture_handoff", "native_import", "import_maintenance_wait",
                    "import_budget_wait", "preparation", "upload", "queue", "asr", "cleanup", "raw_availability",
                    "insertion", "stop_to_insertion", "cloud_request"});
template <>
inline constexpr auto enum_words<latency::Platform> =
    words("Platform", {"windows", "macos", "linux", "android", "browser"});
template <>
inline constexpr auto enum_words<latency::WarmState> = words("WarmState", {"cold", "warm", "unknown"});
template <>
inline constexpr auto enum_words<latency::Measurement> =
    words("Measurement", {"unclassified", "synthetic", "physical_device"});
template <>
inline constexpr auto enum_words<latency::AttemptOutcome> = words("AttemptOutcome", {"pending", "succeeded", "failed"});

template <>
inline constexpr auto record_fields<latency::Record> = record<latency::Record>(
    "Record", field("recording_id", &latency::Record::recording_id),
    field("attempt_id", &latency::Record::attempt_id), field("retry_of", &latency::Record::retry_of),
    field("provider_attempt", &latency::Record::provider_attempt), field("platform", &latency::Record::platform),
    field("provider", &latency::Record::provider), field("model_sha256", &latency::Record::model_sha256),
    field("mode", &latency::Record::mode), field("warm", &latency::Record::warm),
    field("measurement", &latency::Record::measurement), field("outcome", &latency::Record::outcome),
    field("stages_ms", &latency::Record::stages_ms), field("stage_outcomes", &latency::Record::stage_outcomes));

template <>
inline constexpr auto record_fields<latency::Export> =
    record<latency::Export>("Export", field("records", &latency::Export::records));

}  // namespace json_records
