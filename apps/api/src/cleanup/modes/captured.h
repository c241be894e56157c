#pragma once
// A recording's mode snapshot (`<modes>/captures/<recording id>.json`) and its use: binding a mode
// and its context to a recording, settling a context that was still being captured, processing
// the finished job once with that snapshot (its live attempt, id = job id), the outcome a delivery
// or the live-processing route reads, and the text a delivery types. Also the sealing of
// processing records: the digest that stands for a request once its context texts are emptied.
//
// Every operation here takes the mode lock for its own file work only (it is not re-entrant:
// never call one while holding it); waiters take `changed.notified()` before they read.
//
// The desktop capture uses two of them: `attach_mode` with `context_pending` true when a dictation
// starts (before the recorder runs), then `complete_context` once with whatever its context worker
// captured, or with none. The first settler wins; later ones get false.
#include "api_error.h"
#include "base/uuid.h"
#include "cleanup/modes/records.h"
#include "jobs/records.h"
#include "json_records/descriptor.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cleanup::modes::store {
struct ModeStore;
}

namespace cleanup::modes::captured {

inline constexpr std::string_view log_target = "kasbon_tamble_api::cleanup::modes::captured";

inline constexpr std::string_view snapshot_storage_message =
    "Mode snapshot storage is unavailable. Saved audio and transcripts are retained.";
inline constexpr std::string_view different_snapshot_message = "This recording already has a different mode snapshot.";
inline constexpr std::string_view context_unavailable_message =
    "Original context is unavailable. Process the saved transcript with fresh context, or start a new dictation.";
inline constexpr std::string_view transcription_incomplete_message = "Transcription has not completed.";
inline constexpr std::string_view live_mode_failed_message =
    "Live mode could not start; raw transcript retained for explicit processing.";
inline constexpr std::string_view corrupt_snapshot_message = "mode snapshot unreadable; moved aside as .corrupt";
inline constexpr std::string_view corrupt_selected_message = "selected attempt file unreadable; moved aside as .corrupt";
inline constexpr std::string_view corrupt_delivery_message = "delivery receipt unreadable; moved aside as .corrupt";

// Room reserved beyond a snapshot's encoded length.
inline constexpr std::uint64_t snapshot_reservation_slack = 16'384;
// The longest wait for a pending context, on the store's monotonic clock, fixed when it starts.
inline constexpr std::chrono::seconds context_wait{5};
// A delivery re-reads a pending outcome at least this often.
inline constexpr std::chrono::milliseconds outcome_poll{100};

// ---- sealing ---------------------------------------------------------------------------------

// Lowercase hexadecimal SHA-256 of the request's compact JSON (`operation_id`, `profile_id`,
// `profile_revision`, `context`; control characters as lowercase `\u00xx`, other text raw UTF-8).
api::Result<std::string> request_digest(const ProcessRequest& request);

// A final record (succeeded or failed) gets its digest when it has none yet, then its context
// texts emptied; a pending record is left as it is. A digest failure leaves the record unchanged.
// A failed record is sealed too: nothing reads its context again (a retry is a new operation).
api::Result<void> seal_request(ProcessingAttempt& attempt);
// The same whatever the record's state, for a recording whose context goes before its runs end.
api::Result<void> seal_request_in_any_state(ProcessingAttempt& attempt);

// Why a delivered text is (partly) the original; none when it is all the model's.
std::optional<std::string> polish_failure_message(const Diagnostics& diagnostics);

// ---- snapshots -------------------------------------------------------------------------------

// The one snapshot storage error (storage_failed, retryable); the cause is dropped.
api::ApiError snapshot_storage_error(std::error_code cause = {});

// `<modes>/captures/<recording id>.json`, the id in its lowercase hyphenated form.
std::filesystem::path snapshot_path(const store::ModeStore& store, const base::Uuid& recording_id);

// The recording's snapshot, or none. A snapshot that is not a `CapturedMode` (or a folder in its
// place) is moved aside as `<name>.corrupt`, logged once, and reads as none.
rt::Task<api::Result<std::optional<CapturedMode>>> read_snapshot(store::ModeStore& store, base::Uuid recording_id);

// Binds `profile` (and `context`, reduced by the profile's policy, unless `context_pending`) to the
// recording. A repeat of the same binding answers the stored snapshot and writes nothing; another
// one is refused with different_snapshot_message. A new snapshot records the `mode` latency detail,
// prewarms the models of a Super or Command mode and opens the draft slot of a Super mode that
// processes while the user speaks.
rt::Task<api::Result<CapturedMode>> attach_mode(store::ModeStore& store, base::Uuid recording_id, ModeProfile profile,
                                                ContextSnapshot context, bool context_pending);

// Settles a pending context once: with the context the profile's policy keeps (captured), or
// erased when none was given or the policy refuses it. True when it wrote; false when there was no
// snapshot or it was not pending. Wakes every waiter after the write.
rt::Task<api::Result<bool>> complete_context(store::ModeStore& store, base::Uuid recording_id,
                                             std::optional<ContextSnapshot> context);

// The recording's snapshot once its context is no longer pending, or none without a snapshot.
// Waits on `changed` at most context_wait from its start, then settles the context as erased. A
// file that claims both pending and erased reads as erased.
rt::Task<api::Result<std::optional<CapturedMode>>> wait_for_context(store::ModeStore& store, base::Uuid recording_id);

// The job's live attempt without a model, when its context is gone: a Super or Regular mode
// succeeds with the vocabulary pass's text (Super notes the original as used), a Command mode
// fails with context_unavailable_message. An existing live record is answered unchanged.
rt::Task<api::Result<ProcessingAttempt>> record_without_context(store::ModeStore& store, jobs::Job job,
                                                                CapturedMode snapshot);

// The job's live attempt: the stored one, the one recorded without context, or the one started
// with the snapshot's profile and context. None when the job has not succeeded, its recording has
// no snapshot or its retries were canceled.
rt::Task<api::Result<std::optional<ProcessingAttempt>>> process_with_snapshot(std::shared_ptr<store::ModeStore> store,
                                                                             base::Uuid job_id);

// Whether the recording has a snapshot, the live attempt, the selected attempt and the delivery
// receipt of the job. A `selected` or `delivery` file that cannot be decoded is moved aside as
// `.corrupt`, logged once, and reads as absent.
rt::Task<api::Result<LiveProcessing>> read_outcome(store::ModeStore& store, base::Uuid job_id);

// The text a delivery types for a job, and how it came about.
struct PreparedDelivery {
    std::string text;
    bool original_used = false;
    bool fallback_used = false;
    std::optional<ModelSelection> selected_model;
    std::optional<std::string> notice;

    bool operator==(const PreparedDelivery&) const = default;
};

// The live attempt's text once it ends (started here when nobody has yet), or, without one, the
// transcript after the job's vocabulary. A live record that is gone while it was awaited is
// processed once more; still nothing then gives the processed transcript.
rt::Task<api::Result<PreparedDelivery>> prepare_delivery(std::shared_ptr<store::ModeStore> store, base::Uuid job_id);

// The job runtime's live mode for one job: process_with_snapshot once, an error logged as one
// warning (live_mode_failed_message) and otherwise dropped.
rt::Task<void> start_live_mode(std::shared_ptr<store::ModeStore> store, base::Uuid job_id);

}  // namespace cleanup::modes::captured

template <>
inline constexpr auto json_records::record_fields<cleanup::modes::captured::PreparedDelivery> =
    json_records::record<cleanup::modes::captured::PreparedDelivery>(
        "PreparedDelivery", json_records::field("text", &cleanup::modes::captured::PreparedDelivery::text),
        json_records::field("original_used", &cleanup::modes::captured::PreparedDelivery::original_used),
        json_records::field("fallback_used", &cleanup::modes::captured::PreparedDelivery::fallback_used),
        json_records::field("selected_model", &cleanup::modes::captured::PreparedDelivery::selected_model),
        json_records::field("notice", &cleanup::modes::captured::PreparedDelivery::notice));
