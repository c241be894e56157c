#pragma once
// Saved-context reconciliation at launch: every recording's mode snapshot (`captures/<id>.json` in
// the modes folder) whose recording none of the stores knows any more is removed, provided it was
// written before this launch began. It runs once per launch in the background and writes one line
// to the start-up log; a failed pass is simply run again at the next launch.
#include "base/result.h"
#include "base/uuid.h"
#include "runtime/task.h"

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

// Known recordings from the three sources, then the mode store's removal pass over `captures`
// (cleanup::modes::retention::reconcile_captures: old snapshots of unknown recordings, the lock
// taken per removal, coarse file times allowed for), then the log line below the data root; the
// first failure ends it with the failure line.
rt::Task<void> reconcile_saved_context(std::filesystem::path data_root, ReconcileSources sources,
                                       std::uint64_t launch_ms);

// The program's sources: the shell's recorder and capture store, the process-wide API runtime.
ReconcileSources program_reconcile_sources(App& app);

// Fills the setup's reconcile_saved_context slot: the task on the runtime, not awaited.
void install_reconcile(App& app);

}  // namespace shell
