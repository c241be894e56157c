#include "shell/storage_controls/storage_controls.h"

#include "base/time.h"
#include "cleanup/modes/routes.h"
#include "jobs/disk.h"
#include "json_records/records.h"
#include "limits/storage.h"
#include "recordings/folders.h"
#include "runtime/runtime.h"
#include "shell/capture/audio_deletion.h"
#include "shell/capture/hooks.h"
#include "shell/capture/recorder_tasks.h"
#include "shell/capture/store.h"
#include "shell/commands.h"
#include "shell/commands_results.h"
#include "shell/state.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <utility>
#include <vector>

namespace shell::storage_controls {
namespace {

using commands::Arguments;
using commands::StorageStatus;

CommandResult storage_fail(std::string_view text) { return base::fail(std::string(text)); }

std::shared_ptr<StorageServices> storage_services(App& app) { return app.state.try_get<StorageServices>(); }

rt::Task<api::Result<jobs::runtime::RuntimeHandle>> storage_runtime(App& app) {
    if (auto services = storage_services(app); services && services->open_runtime) {
        auto opened = services->open_runtime();
        co_return co_await std::move(opened);
    }
    auto opened = jobs::runtime::shared();
    co_return co_await std::move(opened);
}

// The page's states in which a dictation still needs its recordings.
bool snapshot_is_busy(const std::optional<std::string>& snapshot) {
    if (!snapshot) return false;
    const auto parsed = nlohmann::json::parse(*snapshot, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto state = parsed.find("state");
    if (state == parsed.end() || !state->is_string()) return false;
    constexpr std::array<std::string_view, 5> busy = {"capturing", "requesting", "transcribing", "saving", "queued"};
    const auto& text = state->get_ref<const std::string&>();
    for (const auto word : busy)
        if (text == word) return true;
    return false;
}

rt::Task<std::optional<std::string>> check_idle(Shell& shell) {
    auto status = co_await recorder::status_off_executor(shell.recorder);
    co_return stop_state(shell, status);
}

rt::Task<CommandResult> storage_status(App& app, CommandCall, Arguments) {
    const auto shell = app.state.try_get<Shell>();
    auto runtime = co_await storage_runtime(app);
    if (!runtime) co_return storage_fail(runtime.error().message);
    auto usage = co_await limits::storage::usage_status((*runtime)->ledger, (*runtime)->data_dir, shell->root / "State",
                                                        shell->root / "Models");
    if (!usage) co_return storage_fail(usage.error().message);
    co_return json_records::to_compact(*usage);
}

// The limit figures; the free-space query may wait on the disk, so it runs on the pool.
rt::Task<CommandResult> limit_answer(const jobs::runtime::RuntimeHandle& runtime) {
    auto figures = [ledger = runtime->ledger, file = runtime->storage_limit] {
        return limits::storage::limit_status(*ledger, file);
    };
    try {
        auto status = co_await rt::blocking(std::move(figures));
        co_return json_records::to_compact(status);
    } catch (...) {
        co_return storage_fail(limit_unavailable_message);
    }
}

rt::Task<CommandResult> storage_limit(App& app, CommandCall, Arguments) {
    auto runtime = co_await storage_runtime(app);
    if (!runtime) co_return storage_fail(runtime.error().message);
    co_return co_await limit_answer(*runtime);
}

rt::Task<CommandResult> storage_limit_set(App& app, CommandCall, Arguments args) {
    const auto gigabytes = args.get<std::uint64_t>("gigabytes");
    auto runtime = co_await storage_runtime(app);
    if (!runtime) co_return storage_fail(runtime.error().message);
    auto saved = co_await limits::storage::save_device_limit((*runtime)->ledger, (*runtime)->storage_limit, gigabytes);
    if (!saved) co_return storage_fail(saved.error().message);
    co_return co_await limit_answer(*runtime);
}

rt::Task<CommandResult> storage_budget(App& app, CommandCall, Arguments) {
    auto runtime = co_await storage_runtime(app);
    if (!runtime) co_return storage_fail(runtime.error().message);
    const auto budget = limits::storage::budget(*(*runtime)->ledger);
    if (!budget) co_return std::string("null");
    co_return json_records::to_compact(*budget);
}

bool before_cutoff(std::uint64_t created_at_ms, const std::optional<std::uint64_t>& cutoff) {
    return !cutoff || created_at_ms < *cutoff;
}

rt::Task<CommandResult> storage_preview(App& app, CommandCall, Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto services = storage_services(app);
    const auto before_ms = args.find<std::uint64_t>("beforeMs");
    const bool history = args.get<bool>("history");
    const std::uint64_t now = services && services->unix_now ? services->unix_now() : base::unix_now_ms();
    if (before_ms && (*before_ms == 0 || *before_ms > now)) co_return storage_fail(cutoff_message);
    if (history && !before_ms) co_return storage_fail(history_needs_cutoff_message);

    auto maintenance = shell->maintenance.try_lock();
    if (!maintenance) co_return storage_fail(maintenance_running_message);
    if (auto refused = co_await check_idle(*shell)) co_return storage_fail(*refused);

    auto runtime = co_await storage_runtime(app);
    if (!runtime) co_return storage_fail(runtime.error().message);

    auto handle = shell->recorder;
    auto list = [handle] {
        storage::RecordingRequest repair = [handle](const base::Uuid& id) { return recorder::request_recording(handle, id); };
        return storage::list_recordings(handle.store, repair);
    };
    auto captures = co_await recorder::off_executor(std::move(list));
    if (!captures) co_return storage_fail(captures_unavailable_message);
    if (!*captures) co_return storage_fail((*captures).error());

    auto gathered = co_await gather_preview(**runtime, **captures, before_ms, history);
    if (!gathered) co_return storage_fail(gathered.error());
    StorageStatus preview = std::move(*gathered);
    auto answer = json_records::to_compact(preview);
    shell->storage_preview.set(std::move(preview));
    co_return answer;
}

rt::Task<CommandResult> storage_clear(App& app, CommandCall, Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto services = storage_services(app);
    const auto preview_id = args.get<base::Uuid>("previewId");

    auto maintenance = shell->maintenance.try_lock();
    if (!maintenance) co_return storage_fail(maintenance_running_message);
    if (auto refused = co_await check_idle(*shell)) co_return storage_fail(*refused);

    auto taken = shell->storage_preview.with([&](std::optional<StorageStatus>& pending) -> std::optional<StorageStatus> {
        if (!pending || pending->id != preview_id) return std::nullopt;
        return std::exchange(pending, std::nullopt);
    });
    if (!taken) co_return storage_fail(preview_stale_message);
    const StorageStatus preview = std::move(*taken);

    auto runtime = co_await storage_runtime(app);
    if (!runtime) co_return storage_fail(runtime.error().message);
    jobs::runtime::ClearServices clear = services && services->clear ? *services->clear : jobs::runtime::ClearServices{};
    // Deleting history waits out mode runs in flight and keeps new ones off until it is done.
    if (preview.history && !clear.guard_processing) {
        clear.guard_processing = [handle = *runtime](const jobs::runtime::JobsRuntime&) {
            return cleanup::modes::routes::history_delete_hold(handle);
        };
    }
    auto cleared = co_await jobs::runtime::clear_storage(*runtime, preview.selected, preview.history, std::move(clear));
    if (!cleared) co_return storage_fail(cleared.error().message);

    auto handle = shell->recorder;
    auto remove_audio = [handle, ids = preview.selected] { return delete_saved_audio(handle, ids); };
    auto audio = co_await recorder::off_executor(std::move(remove_audio));
    if (!audio) co_return storage_fail(audio_cleanup_failed_message);
    if (!*audio) co_return storage_fail((*audio).error());

    if (preview.history) {
        if (!preview.before_ms) co_return storage_fail(no_cutoff_message);
        if (services && services->cut_history) {
            auto cut = co_await services->cut_history(app, *preview.before_ms);
            if (!cut) co_return storage_fail(history_cut_failed_message);
        }
        const auto hooks = app.state.try_get<capture::CaptureHooks>();
        if (hooks && hooks->cleanup_context) {
            for (const auto& id : preview.selected) {
                auto cleaned = co_await hooks->cleanup_context(app, id.to_string());
                if (!cleaned) co_return storage_fail(cleaned.error());
            }
        }
    }

    shell->history_reloading.store(true);
    std::string out = R"({"recording_ids":[)";
    for (std::size_t i = 0; i < preview.selected.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        out += preview.selected[i].to_string();
        out += '"';
    }
    out += R"(],"history":)";
    out += preview.history ? "true" : "false";
    out += '}';
    co_return out;
}

}  // namespace

rt::Task<base::Expected<StorageStatus, std::string>> gather_preview(const jobs::runtime::JobsRuntime& runtime,
                                                                   const std::vector<storage::Recording>& captures,
                                                                   std::optional<std::uint64_t> before_ms, bool history) {
    std::set<base::Uuid> chosen;
    for (const auto& capture : captures)
        if (before_cutoff(capture.created_at_ms, before_ms)) chosen.insert(capture.id);

    auto& recordings_store = *runtime.recordings;
    auto entries = co_await recordings::folders::list_recording_entries(recordings_store);
    if (!entries) co_return base::fail(entries.error().message);
    for (const auto& entry : *entries)
        if (before_cutoff(entry.metadata.created_at_ms, before_ms)) chosen.insert(entry.metadata.id);

    auto saved_jobs = co_await jobs::disk::list_job_files(runtime.jobs->jobs_dir());
    if (!saved_jobs) co_return base::fail(saved_jobs.error().message);
    if (history) {
        // A transcript keeps its recording in the deletion even when the audio is gone already.
        std::set<base::Uuid> looked_at;
        for (const auto& job : *saved_jobs) {
            const auto& id = job.request.recording_id;
            if (chosen.contains(id) || !looked_at.insert(id).second) continue;
            auto loaded = co_await recordings::folders::load_recording(recordings_store, id);
            if (loaded && before_cutoff(loaded->metadata.created_at_ms, before_ms)) chosen.insert(loaded->metadata.id);
        }
    }
    std::uint64_t job_count = 0;
    for (const auto& job : *saved_jobs)
        if (chosen.contains(job.request.recording_id)) ++job_count;

    StorageStatus preview;
    preview.id = base::Uuid::random_v4();
    preview.selected.assign(chosen.begin(), chosen.end());
    preview.recordings = preview.selected.size();
    preview.jobs = job_count;
    preview.history = history;
    preview.before_ms = before_ms;
    co_return preview;
}

std::optional<std::string> stop_state(Shell& shell, const recorder::RecorderResult<recorder::CaptureStatus>& status) {
    if (!status) return status.error();
    if (status->active) return std::string(busy_clearing_message);
    if (shell.pending_session_id.get()) return std::string(busy_clearing_message);
    if (shell.history_reloading.load()) return std::string(busy_clearing_message);
    if (snapshot_is_busy(shell.session_snapshot.get())) return std::string(busy_clearing_message);
    return std::nullopt;
}

void register_storage_commands(CommandTable& table) {
    commands::add_task(table, "storage_status", storage_status);
    commands::add_task(table, "storage_limit", storage_limit);
    commands::add_task(table, "storage_limit_set", storage_limit_set);
    commands::add_task(table, "storage_budget", storage_budget);
    commands::add_task(table, "storage_preview", storage_preview);
    commands::add_task(table, "storage_clear", storage_clear);
}

}  // namespace shell::storage_controls
