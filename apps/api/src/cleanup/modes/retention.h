#pragma once
// How captured context stops outliving its use: the erasure of a recording's context once its
// live attempt is final, the removal of a recording's snapshot, the opening's sweep over the modes
// folder (sealing final records, erasing what they used, dropping leftover temporary files) and
// the launch's removal of snapshots whose recording is gone.
//
// One bad stored record never fails these passes: it is moved aside as `<name>.corrupt`, logged
// once, and the pass goes on without it.
#include "api_error.h"
#include "base/uuid.h"
#include "cleanup/modes/records.h"
#include "runtime/task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace cleanup::modes::store {
struct ModeStore;
}

namespace cleanup::modes::retention {

inline constexpr std::string_view marker_name = "context-swept.json";
inline constexpr std::string_view corrupt_record_message = "processing record unreadable; moved aside as .corrupt";
// Job folders last changed this long before the previous sweep began are not visited again.
inline constexpr std::chrono::seconds sweep_overlap{3600};
// Folder passes in flight at once; each pass takes up to folders_per_trip folders, one after the
// other, in one trip to the blocking pool.
inline constexpr std::size_t sweep_width = 16;
inline constexpr std::size_t folders_per_trip = 64;
// File times may be coarser than the launch instant: a snapshot written up to this long before
// the launch still counts as this launch's.
inline constexpr std::chrono::seconds launch_slack{1};

// Empties the context of the attempt's recording when the attempt is its job's live attempt
// (id = job id) and final (succeeded or failed); a pending or explicit attempt changes nothing. A
// deleted job has nothing to erase; a snapshot that is not a file, does not read or is no
// CapturedMode is set aside as `.corrupt` and logged, and nothing is left to erase. The caller
// holds the mode lock (or is the opening's sweep).
rt::Task<api::Result<void>> discard_context(store::ModeStore& store, const ProcessingAttempt& attempt);

// Deletes the recordings' snapshots with what interrupted writes and earlier set-asides left of
// them (`<id>.json`, `<id>.json.corrupt`, `<id>.<...>.tmp`), closes their draft slots and wakes
// every waiter. The caller holds the mode lock. One listing of `captures` per call.
rt::Task<api::Result<void>> remove_captured(store::ModeStore& store, const std::vector<base::Uuid>& recording_ids);
rt::Task<api::Result<void>> remove_captured(store::ModeStore& store, base::Uuid recording_id);

// A deleted recording's jobs give up their context: every processing record in each job's folder
// gets its request digest (when it has none) and loses its context texts, whatever its state, and
// leftover `.tmp` files there go. A record of a run in flight refuses the whole step before
// anything is written (provider_unavailable, retryable, busy_discard_message); a record that does
// not read or parse is set aside, and a folder that cannot be read, or a record or leftover that
// cannot be written or removed, is the storage failure. The caller holds the mode lock;
// `running` is the guard's set of runs in flight.
inline constexpr std::string_view busy_discard_message = "Wait for text processing to finish before discarding context.";
rt::Task<api::Result<void>> seal_job_records(store::ModeStore& store, const std::set<base::Uuid>& running,
                                             std::vector<base::Uuid> job_ids);

// The marker's value: bare digits, JSON white space around them allowed; anything else is none.
std::optional<std::uint64_t> read_marker(std::string_view bytes);

// The opening's sweep (the store is not published yet, so no lock is taken): `captures` always,
// job folders changed since an hour before the previous complete sweep (all of them without a
// usable marker, or with one in the future), at most sweep_width at a time; then the marker gets
// this sweep's start.
rt::Task<api::Result<void>> sweep(store::ModeStore& store);

// The launch's pass over `captures`: a `<uuid>.json` file whose recording is not in `known` and
// that was last written before `launch` - launch_slack is removed, with what remove_captured
// removes. The mode lock is taken per removal, so a capture start never waits for the pass.
rt::Task<api::Result<std::size_t>> reconcile_captures(store::ModeStore& store, std::set<base::Uuid> known,
                                                      std::chrono::system_clock::time_point launch);

}  // namespace cleanup::modes::retention
