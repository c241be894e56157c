#include "shell/capture/saved_commands.h"

#include "shell/capture/recorder_tasks.h"
#include "jobs/disk.h"
#include "json_records/records.h"
#include "latency/trace.h"
#include "recordings/folders.h"
#include "recordings/native_import.h"
#include "recordings/store.h"
#include "runtime/runtime.h"
#include "shell/capture/hooks.h"
#include "shell/capture/native_recording.h"
#include "shell/capture/recorder.h"
#include "shell/commands.h"
#include "shell/state.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace shell::capture {
namespace {

using commands::Arguments;

rt::Task<api::Result<jobs::runtime::RuntimeHandle>> saved_open_runtime(App& app) {
    if (auto access = app.state.try_get<SavedCaptureRuntime>(); access && access->open) {
        auto opened = access->open();
        co_return co_await std::move(opened);
    }
    auto opened = jobs::runtime::shared();
    co_return co_await std::move(opened);
}

CommandResult saved_fail(std::string_view text) { return base::fail(std::string(text)); }

std::string saved_null() { return "null"; }

// The recorder's saved-recording request off the executor; its thread gone counts as unavailable.
rt::Task<recorder::RecorderResult<std::optional<storage::Recording>>> saved_request_recording(
    recorder::RecorderHandle handle, base::Uuid id) {
    auto ask = [handle, id] { return recorder::request_recording(handle, id); };
    auto answer = co_await recorder::ask_off_executor(std::move(ask));
    co_return answer;
}

rt::Task<CommandResult> capture_list(App& app, CommandCall, Arguments) {
    const auto shell = app.state.try_get<Shell>();
    auto handle = shell->recorder;
    auto list = [handle] {
        storage::RecordingRequest repair = [handle](const base::Uuid& id) {
            return recorder::request_recording(handle, id);
        };
        return storage::list_recordings(handle.store, repair);
    };
    auto listed = co_await recorder::off_executor(std::move(list));
    if (!listed) co_return saved_fail(saved_recordings_unavailable_message);
    if (!*listed) co_return saved_fail(listed->error());
    std::vector<storage::Recording> records = std::move(**listed);

    auto runtime = co_await saved_open_runtime(app);
    if (!runtime) co_return saved_fail(saved_audio_unavailable_message);
    auto entries = co_await recordings::folders::list_recording_entries(*(*runtime)->recordings);
    if (!entries) co_return saved_fail(restore_saved_audio_message);

    std::set<base::Uuid> listed_ids;
    for (const auto& record : records) listed_ids.insert(record.id);
    for (const auto& entry : *entries) {
        if (!listed_ids.insert(entry.metadata.id).second) continue;
        auto converted = recording_from_metadata(entry.metadata);
        if (!converted) {
            // One record that does not fit is left out; the rest of the list still shows.
            std::cerr << "velloran-sorvane: retained recording " << entry.metadata.id.to_string()
                      << " left out of the list: " << converted.error() << '\n';
            continue;
        }
        records.push_back(std::move(*converted));
    }
    // Stable: at equal times the desktop's records stay ahead of the API's.
    std::stable_sort(records.begin(), records.end(), [](const storage::Recording& a, const storage::Recording& b) {
        return a.created_at_ms > b.created_at_ms;
    });

    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        json_records::write_compact(records[i], out);
    }
    out += ']';
    co_return out;
}

rt::Task<CommandResult> capture_get(App& app, CommandCall, Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto id = args.get<base::Uuid>("id");
    auto native = co_await saved_request_recording(shell->recorder, id);
    if (!native) co_return saved_fail(native.error());
    if (*native) co_return json_records::to_compact(**native);

    auto runtime = co_await saved_open_runtime(app);
    if (!runtime) co_return saved_fail(saved_audio_unavailable_message);
    auto loaded = co_await recordings::folders::load_recording(*(*runtime)->recordings, id);
    // Only saved audio counts as held: a deleted recording's tombstone or an upload still arriving is
    // no recording to show, as the list agrees.
    if (!loaded || !std::holds_alternative<recordings::Saved>(loaded->audio)) co_return saved_null();
    auto converted = recording_from_metadata(loaded->metadata);
    if (!converted) co_return saved_fail(converted.error());
    co_return json_records::to_compact(*converted);
}

rt::Task<CommandResult> capture_import(App& app, CommandCall, Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto id = args.get<base::Uuid>("id");
    latency::mark(id, "audio_import_requested");
    auto maintenance = co_await shell->maintenance.lock();
    latency::mark(id, "audio_import_lock_acquired");

    auto runtime = co_await saved_open_runtime(app);
    if (!runtime) co_return saved_fail(saved_audio_unavailable_message);
    auto& store = *(*runtime)->recordings;

    auto native = co_await saved_request_recording(shell->recorder, id);
    if (!native) co_return saved_fail(native.error());
    if (!*native) {
        // Imported before, and gone from the desktop store since.
        auto opened = co_await recordings::folders::open_audio(store, id);
        if (!opened) co_return saved_fail(saved_audio_unavailable_message);
        co_return saved_null();
    }

    auto handle = shell->recorder;
    auto load = [handle, id] { return transcription::load_native_recording(handle, id, false); };
    auto loaded = co_await recorder::off_executor(std::move(load));
    if (!loaded) co_return saved_fail(recorder::unavailable_message);
    if (!*loaded) co_return saved_fail(loaded->error());

    auto imported = co_await recordings::native_import::import_native_audio(store, std::move(**loaded));
    if (!imported) {
        if (imported.error().code == api::ErrorCode::storage_full) co_return saved_fail(storage_full_text);
        co_return saved_fail(imported.error().message);
    }
    latency::mark(id, "audio_imported");
    co_return saved_null();
}

rt::Task<CommandResult> capture_delete(App& app, CommandCall, Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto id = args.get<base::Uuid>("id");
    const std::string attempt = id.to_string();
    auto maintenance = shell->maintenance.try_lock();
    if (!maintenance) co_return saved_fail(maintenance_busy_message);
    auto handle = shell->recorder;

    auto ask_status = [handle] { return recorder::request_status(handle); };
    auto status = co_await recorder::off_executor(ask_status);
    if (!status) co_return saved_fail(recorder::unavailable_message);
    if (!*status) co_return saved_fail(status->error());
    if ((*status)->active) {
        // Asked again: the first answer may predate a stop that was on its way.
        auto again = co_await recorder::off_executor(ask_status);
        if (!again) co_return saved_fail(recorder::unavailable_message);
        if (!*again) co_return saved_fail(again->error());
        if ((*again)->id == id) co_return saved_fail(recorder::delete_live_message);
    }

    const auto hooks = app.state.try_get<CaptureHooks>();
    if (hooks && hooks->drop_draft) co_await hooks->drop_draft(app, id);

    auto runtime = co_await saved_open_runtime(app);
    if (!runtime) co_return saved_fail(saved_audio_unavailable_message);
    auto& recordings_store = *(*runtime)->recordings;
    auto& job_store = *(*runtime)->jobs;

    if (auto kept = co_await recordings::folders::load_recording(recordings_store, id); kept) {
        auto deleted = co_await jobs::disk::delete_recording_when_idle(job_store, recordings_store, id);
        if (!deleted) co_return saved_fail(delete_active_jobs_message);
    }

    auto native = co_await saved_request_recording(handle, id);
    if (!native) co_return saved_fail(native.error());
    if (*native) {
        auto remove = [handle, id] { return recorder::request_delete_audio(handle, id); };
        auto removed = co_await recorder::off_executor(std::move(remove));
        if (!removed) co_return saved_fail(recorder::unavailable_message);
        if (!*removed) co_return saved_fail(removed->error());
    }

    auto listed = co_await jobs::disk::list_job_files(job_store.jobs_dir());
    if (!listed) co_return saved_fail(listed.error().message);
    std::vector<base::Uuid> job_ids;
    for (const auto& job : *listed)
        if (job.request.recording_id == id) job_ids.push_back(job.id);

    const bool canceled = hooks && hooks->attempt_canceled && hooks->attempt_canceled(app, attempt);
    // A dictation that went on to its jobs keeps its context with them.
    if (!canceled && !job_ids.empty()) co_return saved_null();

    if (hooks && hooks->discard_captured_context) {
        auto discarded = co_await hooks->discard_captured_context(app, id, std::move(job_ids));
        if (!discarded) co_return saved_fail(discarded.error());
    }
    if (hooks && hooks->cleanup_context) {
        auto cleaned = co_await hooks->cleanup_context(app, attempt);
        if (!cleaned) co_return saved_fail(cleaned.error());
    }
    co_return saved_null();
}

rt::Task<CommandResult> saved_attempts(App& app, CommandCall, Arguments) {
    auto runtime = co_await saved_open_runtime(app);
    if (!runtime) co_return saved_fail(saved_attempts_unavailable_message);
    auto listed = co_await jobs::disk::list_job_files((*runtime)->jobs->jobs_dir());
    if (!listed) co_return saved_fail(restore_saved_attempts_message);
    co_return saved_attempts_json(*listed);
}

}  // namespace

std::string saved_attempts_json(const std::vector<jobs::Job>& listed) {
    std::map<base::Uuid, std::vector<const jobs::Job*>> groups;
    for (const auto& job : listed) groups[job.request.recording_id].push_back(&job);
    std::string out = "[";
    bool first = true;
    for (const auto& [id, group] : groups) {
        const jobs::Job& current = *group.back();
        out += first ? "{\"id\":\"" : ",{\"id\":\"";
        first = false;
        out += id.to_string();
        out += "\",\"request\":";
        json_records::write_compact(current.request, out);
        out += ",\"job\":";
        json_records::write_compact(current, out);
        out += ",\"history\":[";
        for (std::size_t i = 0; i + 1 < group.size(); ++i) {
            if (i > 0) out += ',';
            json_records::write_compact(*group[i], out);
        }
        out += "]}";
    }
    out += ']';
    return out;
}

void register_saved_capture_commands(CommandTable& table) {
    commands::add_task(table, "capture_list", capture_list);
    commands::add_task(table, "capture_get", capture_get);
    commands::add_task(table, "capture_import", capture_import);
    commands::add_task(table, "capture_delete", capture_delete);
    commands::add_task(table, "saved_attempts", saved_attempts);
}

}  // namespace shell::capture
