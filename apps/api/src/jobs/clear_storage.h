#pragma once
// Storage clearing: the recordings a storage preview listed go from the local API's stores and,
// with their transcripts, every saved record derived from them (job files, latency records,
// captured context, processing records, reference transcripts). It refuses while any saved job is
// queued or transcribing, and excludes the local model changes, the local preview and the stores'
// own writers while it runs.
//
// Guards, in the order taken: the batch guard, the model lock (only for the desktop's own data
// directory), the processing guard, the preview permit, then the job store's write lock and, for
// the recording folders, the recording store's maintenance and ingest locks. All are RAII holds,
// released on every path, also when the pending operation is dropped. Nothing removed is restored.
#include "api_error.h"
#include "base/uuid.h"
#include "jobs/runtime.h"
#include "runtime/task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace jobs::runtime {

inline constexpr std::string_view clear_jobs_active_message = "Wait for transcription to finish before clearing storage.";
inline constexpr std::string_view mode_storage_unavailable_message =
    "Mode storage is unavailable. Existing recordings and transcripts are retained.";

// A guard held for the whole clearing (an empty pointer holds nothing), or the refusal.
using Hold = std::shared_ptr<void>;
using TakeHold = std::function<rt::Task<api::Result<Hold>>(const JobsRuntime& runtime)>;

// What clearing takes of stores built beside the job store. An empty member takes nothing.
struct ClearServices {
    // The batch store's guard against a running historical batch.
    TakeHold guard_batches;
    // The local speech engine's model-change lock, when the runtime is the desktop's own.
    TakeHold lock_models = desktop_model_lock;
    // The mode store's processing guard against a running mode.
    TakeHold guard_processing;
    // The batch step: the listed recordings' items and sources leave every batch.
    std::function<rt::Task<api::Result<void>>(const JobsRuntime& runtime, const std::vector<base::Uuid>& recording_ids)>
        forget_batches;

    // The process-wide settings state's engine, when its data directory is the runtime's; a
    // settings state that cannot be had takes no lock.
    static rt::Task<api::Result<Hold>> desktop_model_lock(const JobsRuntime& runtime);
};

// Clears the listed recordings (duplicates allowed, order kept) and answers the ids of the saved
// jobs of those recordings in the job listing's order (creation time, then id), each once. Without
// `include_transcripts` only the recordings' audio is deleted (each through the store's ordinary
// deletion) and the jobs stay; with it the recording folders, the job files, the latency records,
// `captures/<id>.json` and the jobs' folders in the modes folder and `<id>.json` of the references
// folder go too. Afterwards the job-event cursors go stale, the providers' caches are emptied and
// the ledger measures again.
rt::Task<api::Result<std::vector<base::Uuid>>> clear_storage(RuntimeHandle runtime, std::vector<base::Uuid> recording_ids,
                                                             bool include_transcripts, ClearServices services = {});

// The mode step, blocking: `captures/<id>.json` of each recording (missing ones skipped) and the
// folder `<job id>` of each job (missing ones skipped; anything else than a real folder is the mode
// storage error), in `modes_dir`.
api::Result<void> forget_mode_records(const std::filesystem::path& modes_dir, const std::vector<base::Uuid>& recording_ids,
                                      const std::vector<base::Uuid>& job_ids);

// The reference step, blocking: `<id>.json` of each recording in `references_dir`; missing ones
// are skipped.
api::Result<void> forget_references(const std::filesystem::path& references_dir,
                                    const std::vector<base::Uuid>& recording_ids);

}  // namespace jobs::runtime
