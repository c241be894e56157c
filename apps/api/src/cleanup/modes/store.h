#pragma once
// The mode store: the saved modes in `settings.json` of the modes folder (the built-in Regular,
// Super and Command modes until the first save), their revisions and validation, and one durable
// `ProcessingAttempt` per processing operation on a job, with the runs in flight.
//
// Locks, in the order they may nest: the mode lock (one asynchronous mutex per store, which owns
// `running`), then the learning store's lock, then the `live` mutex, then one diagnostics cell's
// mutex. The inner three are held for one map operation or copy, never across a wait; the mode
// lock is never held across model work. The draft table's lock (draft_runs.h) nests inside the
// mode lock only when history deletion empties the table.
#include "api_error.h"
#include "base/uuid.h"
#include "cleanup/modes/diagnostics.h"
#include "cleanup/modes/records.h"
#include "cleanup/provider.h"
#include "jobs/neighbours.h"
#include "limits/setting.h"
#include "runtime/race.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "vocabulary/learning.h"
#include "vocabulary/records.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jobs::disk {
class JobAccess;
}
namespace limits::storage {
class StorageLedger;
}

namespace cleanup::modes::drafts {
struct DraftTable;
std::shared_ptr<DraftTable> make_draft_table();
}  // namespace cleanup::modes::drafts
namespace cleanup::modes::processing {
struct ModelSource;
}

namespace cleanup::modes {

// One entry of the selectable text-model list, as the text-model clients list it.
using TextModelChoice = provider::TextModelOption;

// One flag per profile, for the tray's modes menu: a Regular mode is ready; any other needs a
// text model that the list holds as configured (same provider and model). The fallback model is
// not looked at.
std::vector<bool> profile_readiness(const std::vector<ModeProfile>& profiles, const std::vector<TextModelChoice>& models);
// The same against the text-model clients' full list (cloud, custom and local models).
rt::Task<std::vector<bool>> profile_readiness(std::vector<ModeProfile> profiles);

}  // namespace cleanup::modes

namespace cleanup::modes::store {

inline constexpr std::string_view log_target = "kasbon_tamble_api::cleanup::modes::store";

inline constexpr std::string_view mode_storage_message =
    "Mode storage is unavailable. Existing recordings and transcripts are retained.";
inline constexpr std::string_view stable_profile_message = "Mode requires a stable ID, name and valid instructions.";
inline constexpr std::string_view super_command_message = "Super and Command modes require processing instructions.";
inline constexpr std::string_view local_fallback_message =
    "Choose a cloud model as the fallback; a local model cannot answer while another request is running.";
inline constexpr std::string_view same_fallback_message = "Choose a different model as the fallback.";
inline constexpr std::string_view polish_wait_message = "The polishing wait must be between 1 and 30 seconds.";
inline constexpr std::string_view prompt_count_message = "A mode keeps at most 10 saved prompt versions.";
inline constexpr std::string_view prompt_version_message =
    "A saved prompt version needs a stable ID, a name and instructions.";
inline constexpr std::string_view fallback_wait_message = "The fallback wait must be between 0.25 and 15 seconds.";
inline constexpr std::string_view context_size_message = "Context exceeds 64 KiB. Select a smaller passage.";
inline constexpr std::string_view command_target_message = "Command mode needs explicitly selected target text.";
inline constexpr std::string_view stale_settings_message = "Modes changed in another window. Reload before saving.";
inline constexpr std::string_view stale_profile_message = "This mode changed. Reload before saving.";
inline constexpr std::string_view profile_count_message = "Choose an existing mode; at most 100 profiles are supported.";
inline constexpr std::string_view duplicate_id_message = "Mode IDs must be unique.";
inline constexpr std::string_view mode_revision_message = "Mode revision exhausted.";
inline constexpr std::string_view settings_revision_message = "Settings revision exhausted.";
inline constexpr std::string_view operation_reused_message = "This operation ID was already used with different input.";
inline constexpr std::string_view context_discarded_message = "This recording's context was discarded.";
inline constexpr std::string_view busy_message = "Text processing is busy; retry from the saved transcript.";
inline constexpr std::string_view mode_changed_message = "The selected mode changed. Reload it before processing.";
inline constexpr std::string_view transcript_required_message = "Processing requires a successful saved transcript.";
inline constexpr std::string_view stopped_message = "Text processing stopped unexpectedly. Original text is retained.";
inline constexpr std::string_view persistence_failed_message =
    "Mode result persistence failed; original transcript retained";
inline constexpr std::string_view interrupted_message =
    "Processing was interrupted. Retry explicitly; the original transcript is available.";
inline constexpr std::string_view history_busy_message = "Wait for text processing to finish before deleting history.";
inline constexpr std::string_view corrupt_settings_message =
    "mode settings unreadable; moved aside as settings.json.corrupt, built-in modes in force";

// The former built-in Super text (176 bytes) that a read upgrades to the current one.
inline constexpr std::string_view former_super_instructions =
    "Improve readability and paragraph formatting. Preserve the speaker's intent, factual content, numbers, names "
    "and each spoken language. Do not answer questions in the dictation.";
// The built-in Super text (528 bytes).
inline constexpr std::string_view super_instructions =
    "Turn dictated speech into ready-to-use writing that sounds like the speaker. Fix grammar and sentence "
    "boundaries without summarizing or inventing information. Separate distinct ideas into natural paragraphs. "
    "Use colons, ellipses, quotation marks, apostrophes and parentheses where the meaning calls for them, without "
    "decorating ordinary sentences. Preserve names, quantities, technical terms and each spoken language, "
    "including mixed Hebrew and English. Never answer a dictated question. Follow the formatting preferences "
    "below.";
// The built-in Command text (166 bytes).
inline constexpr std::string_view command_instructions =
    "Apply the spoken instruction to Selected Text. Return only the transformed text. Preserve its languages "
    "unless the spoken instruction explicitly requests translation.";

inline constexpr std::uint64_t run_reservation_bytes = 4'194'304;

// ---- records that need no store -------------------------------------------------------------

struct BuiltinRow {
    std::string_view id;
    std::string_view name;
    ModeKind kind;
    std::string_view instructions;
};

// One profile per row, in order, with the built-in defaults (revision 1, no models, polished
// formatting, selected text only for Command, drafts only for Super, fast processing on).
std::vector<ModeProfile> builtin_profiles(const std::vector<BuiltinRow>& rows);
// The settings in force while no `settings.json` exists: Regular (active), Super, Command.
ModeSettings default_settings();

// The selection check a profile's models pass; its error is answered unchanged.
using ModelCheck = std::function<api::Result<void>(const ModelSelection&)>;
// A selection passes when its model identifier passes the custom-model identifier check
// ("Choose a supported text-processing model." otherwise). The store itself checks with the
// text-model clients' mode rule (custom::check_mode_model).
api::Result<void> identifier_model_check(const ModelSelection& selection);

// The twelve profile rules, first failure wins.
api::Result<void> validate_profile(const ModeProfile& profile, const ModelCheck& check = identifier_model_check);
// The captured texts the profile may send: Regular sends none; 64 KiB over all three texts; a
// Command mode needs a nonblank selection.
api::Result<ContextSnapshot> apply_context_policy(const ModeProfile& profile, const ContextSnapshot& captured);

// First profile with that id and revision.
const ModeProfile* find_profile_by_id_revision(const std::vector<ModeProfile>& profiles, std::string_view id,
                                               std::uint64_t revision);

// How long a run may take: a Super run its time budget with the fallback wait the runs learned in
// `latency` (as its drafts and previews plan it), any other kind 900 s with a local text model and
// 120 s otherwise.
std::chrono::milliseconds run_deadline(const ModeProfile& profile, provider::LatencyTable& latency);

// ---- the store ------------------------------------------------------------------------------

// The learned-mishearings file (vocabulary-learning.json), with the one lock its routes take too.
struct LearningStore {
    vocabulary::learning::LearningHandle file;  // none: nothing learned
};

struct ModeStore;

// What the processing pipeline of one run receives: its own copy of the record, the job's
// vocabulary, the latency trace key and the run's diagnostics cell (the explicit context every
// note goes to).
struct RunInput {
    std::shared_ptr<ModeStore> store;
    ProcessingAttempt attempt;
    vocabulary::Vocabulary vocabulary;
    base::Uuid trace_key;
    diagnostics::Handle diagnostics;
};
// The processed text or the run's error. May throw: the finish catches it at the task's edge.
using RunPipeline = std::function<rt::Task<api::Result<std::string>>(RunInput)>;

// What the store uses of other modules; tests may put their own in, empty ones get the defaults.
struct Neighbours {
    // The profile's models. Default: custom::check_mode_model over the custom-model store.
    ModelCheck check_model;
    // The vocabulary's replacement pass: the text the mode works on. Default:
    // vocabulary::processing::apply, rendered.
    std::function<api::Result<std::string>(const std::string& raw_text, const vocabulary::Vocabulary&)>
        replacement_pass;
    // The learned mishearings, read under the learning file's lock. Default: the learning
    // document's mishearings (none when it cannot be read).
    std::function<rt::Task<api::Result<std::vector<Mishearing>>>(const LearningStore&)> read_learning;
    // Erases the captured context of a final live attempt's recording. Default:
    // retention::discard_context.
    std::function<rt::Task<api::Result<void>>(ModeStore&, const ProcessingAttempt&)> discard_context;
    // The retention sweep of the opening. Default: retention::sweep.
    std::function<rt::Task<api::Result<void>>(ModeStore&)> sweep;
    // Empties the early draft table (history deletion).
    std::function<void()> clear_drafts;
    // Warms a connection to a mode's text model when a recording is bound to it; fire and forget.
    // Empty: nothing is warmed.
    std::function<void(const ModelSelection&)> prewarm;
};

// The mode lock and the set of runs in flight it owns.
class ModeLock {
public:
    class Guard {
    public:
        Guard() = default;
        std::set<base::Uuid>& running() { return *running_; }
        explicit operator bool() const { return static_cast<bool>(guard_); }
        void unlock() { guard_.unlock(); }

    private:
        friend class ModeLock;
        Guard(rt::AsyncMutex::Guard guard, std::set<base::Uuid>* running) : guard_(std::move(guard)), running_(running) {}
        rt::AsyncMutex::Guard guard_;
        std::set<base::Uuid>* running_ = nullptr;
    };

    rt::Task<Guard> lock();

private:
    rt::AsyncMutex mutex_;
    std::set<base::Uuid> running_;
};

struct ModeStore {
    std::filesystem::path root;  // the modes folder
    std::shared_ptr<jobs::disk::JobAccess> jobs;
    std::shared_ptr<limits::storage::StorageLedger> ledger;  // none: runs reserve nothing
    LearningStore learning;
    ModeLock mode_lock;
    std::mutex live_mutex;
    std::map<base::Uuid, diagnostics::Handle> live;  // under live_mutex
    rt::Notify changed;
    RunPipeline pipeline;
    Neighbours neighbours;
    const limits::setting::Environment* env = &limits::setting::process_environment();
    jobs::Diagnostics log = jobs::log_to_stderr;
    std::function<std::uint64_t()> clock;  // unix_now_ms when empty
    // The monotonic clock of the waits for a pending context and a pending outcome.
    std::shared_ptr<rt::Clock> steady = rt::system_clock();
    // Two mode previews at a time.
    rt::Semaphore preview_gate{2};
    // The recordings' early drafts, kept for the life of the process.
    std::shared_ptr<drafts::DraftTable> drafts = drafts::make_draft_table();
    // The text models that drafts and previews ask; the process-wide client when none.
    std::shared_ptr<const processing::ModelSource> models;

    std::filesystem::path settings_path() const { return root / "settings.json"; }
    std::filesystem::path job_dir(const base::Uuid& job_id) const { return root / job_id.to_string(); }
    std::filesystem::path record_path(const base::Uuid& job_id, const base::Uuid& operation_id) const {
        return job_dir(job_id) / (operation_id.to_string() + ".json");
    }
    std::size_t live_count();
};

// Fills the empty neighbours with their defaults; the model check reads `models` (an empty
// custom-model list when none is given).
void fill_standins(Neighbours& neighbours, custom::StoreHandle models = nullptr);

// The settings of the modes folder; callers hold the mode lock. No file: the built-ins, nothing
// written. A file that is not JSON or not `ModeSettings` is moved aside as `settings.json.corrupt`
// (logged once) and the built-ins answer; I/O failures stay errors. An old built-in Super text is
// upgraded and written back.
rt::Task<api::Result<ModeSettings>> load_settings(ModeStore& store);
// load_settings under the mode lock.
rt::Task<api::Result<ModeSettings>> shared_settings(ModeStore& store);
// Replaces the settings under the mode lock and optimistic revisions; answers them as written.
rt::Task<api::Result<ModeSettings>> save_settings(ModeStore& store, ModeSettings submitted);

// Starts (or replays) one processing operation on a finished job. A Regular mode completes here;
// a Super or Command mode answers pending and runs in its own task.
rt::Task<api::Result<ProcessingAttempt>> start_processing(std::shared_ptr<ModeStore> store, base::Uuid job_id,
                                                          std::optional<ModeProfile> profile, ProcessRequest request);

// A job's records by (created_at_ms, id); runs in flight with their live diagnostics; a pending
// record without a run is rewritten as interrupted. An unreadable record file is moved aside as
// `<name>.corrupt` and left out.
rt::Task<api::Result<std::vector<ProcessingAttempt>>> read_processing(ModeStore& store, base::Uuid job_id);

// The mode lock, held, once no run is in flight (the draft table emptied); the caller deletes
// mode state while it holds it.
rt::Task<api::Result<ModeLock::Guard>> guard_history_delete(ModeStore& store);

// ---- opening --------------------------------------------------------------------------------

struct OpenOptions {
    std::filesystem::path modes_dir;
    std::shared_ptr<jobs::disk::JobAccess> jobs;
    std::shared_ptr<limits::storage::StorageLedger> ledger;  // the modes folder is registered with it
    LearningStore learning;
    RunPipeline pipeline;
    Neighbours neighbours;
    const limits::setting::Environment* env = &limits::setting::process_environment();
    jobs::Diagnostics log = jobs::log_to_stderr;
};

// Creates the modes folder, checks the limits, runs the sweep, then registers the folder with the
// ledger. A failure keeps nothing. Without a model check the process-wide custom-model store is
// opened for the default one.
rt::Task<api::Result<std::shared_ptr<ModeStore>>> open(OpenOptions options);

}  // namespace cleanup::modes::store
