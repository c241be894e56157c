#pragma once
// The main page's storage controls: how much the data root holds, the device storage limit and
// its change, the ledger's budget, and the two-step deletion (a preview that lists what would go,
// then a clear that quotes the preview's id and removes exactly that list).
//
// The preview and the clear hold the shell's maintenance lock (tried, never waited for) from
// their start to their answer, so no capture, import, preference save or history deletion runs
// beside them; both first check that no dictation is in flight.
#include "base/result.h"
#include "base/uuid.h"
#include "jobs/clear_storage.h"
#include "jobs/runtime.h"
#include "runtime/task.h"
#include "shell/capture/recorder.h"
#include "shell/capture/records.h"
#include "shell/commands_results.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
struct App;
struct Shell;
class CommandTable;
}  // namespace shell

namespace shell::storage_controls {

inline constexpr std::string_view busy_clearing_message = "Finish recording and transcription before clearing storage.";
inline constexpr std::string_view maintenance_running_message = "Recording or history maintenance is in progress.";
inline constexpr std::string_view cutoff_message = "Choose a date through yesterday.";
inline constexpr std::string_view history_needs_cutoff_message = "Use Delete all audio and transcripts for all history.";
inline constexpr std::string_view captures_unavailable_message = "Saved recordings unavailable.";
inline constexpr std::string_view preview_stale_message = "Review storage deletion again before confirming.";
inline constexpr std::string_view audio_cleanup_failed_message = "Local audio cleanup failed. Review and retry deletion.";
inline constexpr std::string_view no_cutoff_message = "Deletion date unavailable.";
inline constexpr std::string_view history_cut_failed_message =
    "Local transcript copies could not be cleared. Review and retry deletion.";
inline constexpr std::string_view usage_unavailable_message = "Storage usage unavailable.";
inline constexpr std::string_view limit_unavailable_message = "Storage limit unavailable.";

// Nothing when storage maintenance may run, else the sentence that refuses it: the recorder's own
// error, or busy_clearing_message while it records, while a dictation is starting, while the page
// has not reloaded after a deletion, or while the page's last session report is in one of the
// busy states. Each shell field is read under its own lock, held only for the read.
std::optional<std::string> stop_state(Shell& shell, const recorder::RecorderResult<recorder::CaptureStatus>& status);

// What the storage commands use of their neighbours; registered in the app's state by whoever
// provides them. Without the state, or with an empty member, the process-wide runtime is used and
// the step is left out.
struct StorageServices {
    // The local API's runtime; jobs::runtime::shared when empty.
    jobs::runtime::Getter open_runtime;
    // The other stores' parts of the API's clearing.
    std::optional<jobs::runtime::ClearServices> clear;
    // Cuts the transcript history below the cut-off (the history store and its local copies); its
    // error sentence only says that it failed.
    std::function<rt::Task<base::Expected<void, std::string>>(App& app, std::uint64_t before_ms)> cut_history;
    // The clock of the preview's cut-off check; base::unix_now_ms when empty.
    std::function<std::uint64_t()> unix_now;
};

// The preview's selection, without the checks and the lock of the command: every capture and every
// saved recording of the API created before the cut-off (all without one), with `history` also the
// recordings that saved jobs name whatever their audio state, each once in id order; `jobs` counts
// the saved jobs of the selected recordings. A fresh preview id.
rt::Task<base::Expected<commands::StorageStatus, std::string>> gather_preview(const jobs::runtime::JobsRuntime& runtime,
                                                                             const std::vector<storage::Recording>& captures,
                                                                             std::optional<std::uint64_t> before_ms,
                                                                             bool history);

void register_storage_commands(CommandTable& table);

}  // namespace shell::storage_controls
