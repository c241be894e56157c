#pragma once
// Early drafts: a Super mode that processes while the user speaks starts its processing on
// the live transcript once the recording is released, and the final run of the recording takes the
// draft's answer when it was made from the same settings and text (or the same text lacking only a
// closing sentence mark).
//
// The table of drafts lives in the mode store for the life of the process, behind an asynchronous
// mutex held for one short section with no waiting inside. The reuse history has a plain mutex of
// its own, never held together with the table's. Every step is noted in the recording's latency
// trace. Nothing of a draft reaches the disk.
#include "api_error.h"
#include "base/uuid.h"
#include "cleanup/modes/diagnostics.h"
#include "cleanup/modes/drafts.h"
#include "cleanup/modes/processing.h"
#include "cleanup/modes/records.h"
#include "cleanup/modes/store.h"
#include "latency/trace.h"
#include "runtime/race.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "vocabulary/records.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cleanup::modes::drafts {

using ReuseHistory = DraftHistory;

inline constexpr std::size_t table_capacity = 16;
inline constexpr std::chrono::seconds entry_lifetime{3600};
inline constexpr std::chrono::milliseconds release_pause{120};
inline constexpr std::size_t min_trimmed_bytes = 12;
inline constexpr std::size_t max_live_bytes = 20'000;
inline constexpr std::size_t max_key_bytes = 100'000;

inline constexpr std::string_view timed_out_message = "Draft processing timed out.";
inline constexpr std::string_view stopped_message = "Draft processing stopped.";

// What a draft yields: its processed text or error, and its own closed record.
using DraftOutcome = processing::AttemptOutcome;

// The handle of a draft's task, which runs on a strand of its own. Dropping or replacing it
// aborts the task on that strand (whichever thread drops it); a finished task is not affected.
class DraftTask {
public:
    DraftTask() = default;
    DraftTask(rt::Executor strand, rt::Child<bool> child) : strand_(std::move(strand)), child_(std::move(child)) {}
    DraftTask(DraftTask&&) noexcept = default;
    DraftTask& operator=(DraftTask&& other) noexcept;
    ~DraftTask() { abort(); }
    void abort() noexcept;

private:
    rt::Executor strand_;
    rt::Child<bool> child_;
};

// A started draft. Dropping it aborts its task first, which closes `outcome` without a value
// when nothing was published.
struct DraftRun {
    std::string key;    // the draft key of the request it runs
    std::string input;  // the raw text it runs on
    rt::TimePoint started_at;
    rt::Watch<DraftOutcome>::Receiver outcome;
    DraftTask task;
};

// One recording's place in the table.
struct DraftEntry {
    std::optional<ProcessingAttempt> pending;  // built from the latest live transcript
    std::string pending_key;
    vocabulary::Vocabulary vocabulary;  // goes with `pending`
    std::optional<DraftRun> run;
    rt::TimePoint created_at;
    bool released = false;           // the recording was stopped for transcription
    bool release_requested = false;  // start_draft has run
    bool run_started = false;        // from then on live offers change nothing
};

struct DraftTable {
    rt::AsyncMutex mutex;
    std::map<base::Uuid, DraftEntry> entries;  // under mutex
    ReuseHistory history;
    // The instants of entries and runs, and the pause after a release.
    std::shared_ptr<rt::Clock> clock = rt::system_clock();
    latency::TraceTable* trace = &latency::trace_table();
};

enum class MatchKind { exact, sentence_ending };

// The time a draft of `profile` may take: the run time budget with the fallback wait of the model
// order, taken before the fallback model is removed — what a final Super run gets.
std::chrono::milliseconds draft_deadline(const ModeProfile& profile, provider::LatencyTable& latency);

// A fresh entry for a recording whose mode is a Super mode that processes while speaking. Entries
// of an hour or more go first; a recording that has one keeps it (a repeat never aborts a draft);
// with the table full the earliest registered entry is dropped.
rt::Task<void> register_draft(store::ModeStore& store, base::Uuid recording_id, const ModeProfile& profile);

// A live transcript's request offered to the recording's entry: kept while no draft has started,
// and started at once when the recording was released and start_draft has run. Offers a draft
// could not use (another mode, a local or no text model, 11 trimmed bytes or fewer, over 20,000
// bytes, no key or one over 100,000 bytes) are ignored.
rt::Task<void> update_live_draft(store::ModeStore& store, base::Uuid recording_id, ProcessingAttempt request,
                                 vocabulary::Vocabulary vocabulary);

// A live transcript of a recording offered to its draft: the request is built as the final run
// builds it (the recording's mode snapshot, its context through the mode's context policy, the
// vocabulary's replacement pass, a glossary of the hints and the learned mishearings) and handed to
// update_live_draft. Nothing happens without a readable snapshot, or while its context is pending
// or erased; never fails.
rt::Task<void> offer_live_text(store::ModeStore& store, base::Uuid recording_id, std::string text,
                               vocabulary::Vocabulary vocabulary);

// The capture stopped for transcription: an entry not yet released is marked and start_draft runs
// on its own. Returns without waiting for it.
rt::Task<void> release_draft(std::shared_ptr<store::ModeStore> store, base::Uuid recording_id);

// After a short pause for the live preview's last update: marks a released entry as requested and
// starts its draft when it has a pending request. Records nothing itself.
rt::Task<void> start_draft(std::shared_ptr<store::ModeStore> store, base::Uuid recording_id);

// Starts the entry's draft, the table lock held: only with a pending request and no run, drafts
// worth starting (else "mode_draft_skipped") and no pause in force for the text model. The draft
// runs detached with the primary model alone.
rt::Task<void> record_draft_request(store::ModeStore& store, DraftEntry& entry, base::Uuid recording_id,
                                    const processing::ModelAccess& access, bool worth);

// The body of a draft task: the processing of the request against `deadline`; past it,
// "Draft processing timed out." (invalid_request, not retryable).
rt::Task<api::Result<std::string>> run_draft(ProcessingAttempt request, vocabulary::Vocabulary vocabulary,
                                             processing::Models models, std::chrono::milliseconds deadline,
                                             diagnostics::Handle record);

// run_draft in a record of its own; the outcome is published when it ends, never when aborted.
rt::Task<bool> draft_task(ProcessingAttempt request, vocabulary::Vocabulary vocabulary, processing::Models models,
                          std::chrono::milliseconds deadline, rt::Watch<DraftOutcome>::Sender publish);

// Whether a finished draft serves a final text that adds one closing ".", "!" or "?" to its input:
// same settings, an input ending in a letter whose last word holds no ".", "@", "/", "\" or ":",
// the same vocabulary pieces but the mark, and a draft text that ends with that very mark.
bool evaluate_draft(const DraftRun& run, const ProcessingAttempt& final_attempt,
                    const vocabulary::Vocabulary& vocabulary);

// The draft's outcome once published. A reused text marks the final run's record; a draft that
// ended without publishing answers "Draft processing stopped." with an empty record.
rt::Task<DraftOutcome> await_draft(std::shared_ptr<DraftRun> run, base::Uuid recording_id, MatchKind kind,
                                   diagnostics::Handle final_run, latency::TraceTable& trace);

// The recording's entry taken out of the table, its reuse outcome recorded, and the draft handed on
// as the final run's head start when it serves, with the decision's details in the trace.
rt::Task<std::optional<processing::HeadStart>> draft_decision(store::ModeStore& store, base::Uuid recording_id,
                                                              const ProcessingAttempt& final_attempt,
                                                              const vocabulary::Vocabulary& vocabulary,
                                                              diagnostics::Handle final_run);

// The first step of a final run: the draft decision, then the processing with or without the draft.
rt::Task<api::Result<std::string>> choose_draft(store::ModeStore& store, base::Uuid recording_id,
                                                ProcessingAttempt final_attempt, vocabulary::Vocabulary vocabulary,
                                                processing::Models models, diagnostics::Handle final_run);

// Removes the recording's entry, aborting a running draft.
rt::Task<void> discard_draft(store::ModeStore& store, base::Uuid recording_id);
// Removes every entry (history deletion).
rt::Task<void> clear_drafts(store::ModeStore& store);

}  // namespace cleanup::modes::drafts
