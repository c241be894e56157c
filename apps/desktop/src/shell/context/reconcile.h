#pragma once
// Saved-context reconciliation at launch: every recording's mode snapshot (`captures/<id>.json` in
// the modes folder) whose recording none of the stores knows any more is removed, provided it was
// written before this launch began. It runs once per launch in the background and writes one line
// to the start-up log; a failed pass is simply run again at the next launch.
//
// The mode lock is taken per removal, never over the whole pass, so a dictation starting
// meanwhile (which stores its snapshot under that lock) waits for one unlink at most.
#include "base/result.h"
#include "base/uuid.h"
#include "runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace cleanup::modes::store {
struct ModeStore;
}

namespace shell {

struct App;

inline constexpr std::string_view saved_context_reconciled_line = "saved context reconciled";
inline constexpr std::string_view saved_context_failed_line = "saved context reconciliation failed; retried next launch";

// File times are coarse (the kernel stamps them from its tick, some file systems in whole seconds),
// so a snapshot written just after the launch can carry a time just before it. Only snapshots
// older than the launch by this much are judged.
inline constexpr std::uint64_t reconcile_time_margin_ms = 1'000;

using ReconcileResult = base::Expected<void, std::string>;

// Where the known recordings come from, and the mode store; each may fail.
struct ReconcileSources {
    // The desktop capture store's recordings; stale captures are repaired on the way.
    std::function<rt::Task<base::Expected<std::set<base::Uuid>, std::string>>()> desktop_recordings;
    // The API's saved recordings.
    std::function<rt::Task<base::Expected<std::set<base::Uuid>, std::string>>()> api_recordings;
    // The recordings of the API's jobs.
    std::function<rt::Task<base::Expected<std::set<base::Uuid>, std::string>>()> job_recordings;
    std::function<rt::Task<base::Expected<std::shared_ptr<cleanup::modes::store::ModeStore>, std::string>>()>
        mode_store;
};

// One entry of `captures` and what the pass does with it.
enum class CaptureVerdict {
    left_alone,  // not `<uuid>.json`, not a regular file, its recording known, or too recent
    removed,
};

// The removal pass over the mode store's `captures`: a `<uuid>.json` regular file (the stem in any
// text form the UUID parser takes, compared by value) of an unknown recording, last written more
// than the margin before `launch_ms`, is removed under the mode lock. Folders, links, other names
// and files whose time cannot be read are left alone. A removal that fails does not stop the pass;
// the pass then fails. No `captures` folder: nothing to do. Answers how many were removed.
rt::Task<base::Expected<std::size_t, std::string>> remove_unknown_captures(
    std::shared_ptr<cleanup::modes::store::ModeStore> store, std::set<base::Uuid> known, std::uint64_t launch_ms);

// Known recordings from the three sources, then the removal pass, then the log line below the
// data root; the first failure ends it with the failure line.
rt::Task<void> reconcile_saved_context(std::filesystem::path data_root, ReconcileSources sources,
                                       std::uint64_t launch_ms);

// The program's sources: the shell's recorder and capture store, the process-wide API runtime.
ReconcileSources program_reconcile_sources(App& app);

// Fills the setup's reconcile_saved_context slot: the task on the runtime, not awaited.
void install_reconcile(App& app);

}  // namespace shell
