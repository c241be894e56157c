#include "shell/capture/live_commands.h"

#include "desktop_settings/state.h"
#include "jobs/runtime.h"
#include "json_records/records.h"
#include "latency/trace.h"
#include "local_stt/errors.h"
#include "local_stt/preview.h"
#include "providers/records.h"
#include "recordings/records.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "shell/capture/hooks.h"
#include "shell/capture/native_recording.h"
#include "shell/capture/recorder_tasks.h"
#include "shell/capture/status.h"
#include "shell/commands.h"
#include "shell/state.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace shell::capture {
namespace {

using recorder::CaptureStatus;
using recorder::RecorderHandle;
using recorder::RecorderResult;

rt::Task<RecorderResult<CaptureStatus>> live_status(RecorderHandle recorder) {
    return recorder::status_off_executor(std::move(recorder));
}

bool live_capturing(const RecorderResult<CaptureStatus>& status, const base::Uuid& id) {
    return status && status->active && status->id == id;
}

CommandResult live_encoded(const CaptureStatus& status) { return json_records::to_compact(status); }

std::shared_ptr<CaptureHooks> live_hooks(App& app) { return app.state.try_get<CaptureHooks>(); }

// The local speech engine's recording hold: model changes wait while a recording holds it. Taken
// here, on the runtime, so that the recorder thread never waits for the runtime.
rt::Task<std::shared_ptr<void>> live_speech_hold(App& app) {
    if (auto services = app.state.try_get<LiveCaptureServices>(); services && services->speech_hold) {
        auto hold = co_await services->speech_hold();
        co_return hold;
    }
    auto state = co_await desktop_settings::shared_state();
    if (!state || !(*state)->engine) co_return nullptr;
    co_return (*state)->engine->hold_recording();
}

rt::Task<CommandResult> capture_start(App& app, CommandCall, commands::Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto id = args.get<base::Uuid>("id");
    const auto language = args.get<std::string>("language");
    auto maintenance = shell->maintenance.try_lock();
    if (!maintenance) co_return base::fail(std::string(start_maintenance_busy_message));
    if (shell->history_reloading.load()) co_return base::fail(std::string(history_reloading_message));
    if ((shell->probe && !shell->replay_probe) || shell->quitting.load())
        co_return base::fail(std::string(capture_disabled_message));

    // A start while a recording is live is refused before anything is stored: a repeated start for
    // the live recording must not replace, then remove, that recording's snapshot.
    auto current = co_await live_status(shell->recorder);
    if (current && current->active) {
        shell->pending_mode.set(std::nullopt);
        co_return base::fail(std::string(recorder::already_active_message));
    }

    const auto hooks = live_hooks(app);
    // The mode's snapshot is stored before the recorder starts, and removed again if it refuses.
    // The mode hook marks "capture_requested" once it has chosen the mode.
    bool attached = false;
    if (hooks && hooks->attach_mode) {
        auto attach = co_await hooks->attach_mode(app, id);
        if (!attach) co_return base::fail(std::move(attach.error()));
        attached = true;
    } else {
        // Without a mode store there is no mode choice to leave for this start: the plain mode it is.
        shell->pending_mode.set(std::nullopt);
        latency::mark(id, "capture_requested");
    }
    if (hooks && hooks->spawn_hint_refresh) hooks->spawn_hint_refresh(app, id);

    auto hold = co_await live_speech_hold(app);
    auto start = [recorder = shell->recorder, id, language, hold = std::move(hold)] {
        return recorder::request_start(recorder, id, language, hold);
    };
    auto started = co_await recorder::off_executor(std::move(start));
    std::optional<std::string> failure;
    if (!started)
        failure = std::string(recorder_task_failed_message);
    else if (!*started)
        failure = std::move(started->error());
    if (failure) {
        if (attached && hooks->remove_captured) co_await hooks->remove_captured(app, id);
        if (hooks && hooks->discard_context) hooks->discard_context(app, id.to_string());
        co_return base::fail(std::move(*failure));
    }
    co_return live_encoded(**started);
}

rt::Task<CommandResult> capture_status(App& app, CommandCall, commands::Arguments) {
    const auto shell = app.state.try_get<Shell>();
    auto status = co_await live_status(shell->recorder);
    if (!status) co_return base::fail(std::move(status.error()));
    co_return live_encoded(*status);
}

rt::Task<CommandResult> capture_stop(App& app, CommandCall, commands::Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto stop_instant = std::chrono::steady_clock::now();
    // Absent and null count as true; only false drops the dictation.
    const bool transcribe = args.find<bool>("transcribe").value_or(true);
    const auto hooks = live_hooks(app);

    auto before = co_await live_status(shell->recorder);
    if (!before) co_return base::fail(std::move(before.error()));
    if (before->id) {
        const auto id = *before->id;
        if (!transcribe && hooks && hooks->drop_draft) co_await hooks->drop_draft(app, id);
        latency::mark(id, "stop_accepted");
        shell->recent_stops.record(id, stop_instant);
        if (!shell->replay_probe && hooks && hooks->refresh_delivery_target)
            hooks->refresh_delivery_target(app, id.to_string());
    }

    auto stop = [recorder = shell->recorder] {
        auto answer = recorder::request_stop(recorder);
        if (answer && answer->id) latency::mark(*answer->id, "audio_durable");
        return answer;
    };
    auto stopped = co_await recorder::off_executor(std::move(stop));
    if (!stopped) co_return base::fail(std::string(recorder_task_failed_message));
    if (!*stopped) co_return base::fail(std::move(stopped->error()));
    const CaptureStatus status = **stopped;

    if (status.id) {
        const auto id = *status.id;
        if (transcribe) {
            if (hooks && hooks->release_draft) co_await hooks->release_draft(app, id);
        } else {
            if (hooks && hooks->drop_draft) co_await hooks->drop_draft(app, id);
            if (hooks && hooks->settle_without_context) co_await hooks->settle_without_context(app, id);
            if (hooks && hooks->discard_context) hooks->discard_context(app, id.to_string());
        }
        auto options = shell->preview_options.with([&](auto& table) -> std::optional<jobs::TranscriptionOptions> {
            const auto entry = table.find(id);
            if (entry == table.end()) return std::nullopt;
            auto taken = std::move(entry->second);
            table.erase(entry);
            return taken;
        });
        if (options && transcribe)
            rt::spawn(app.executor, final_ahead(shell->recorder, id, std::move(*options)), "early final recognition");
    }
    co_return live_encoded(status);
}

rt::Task<CommandResult> capture_preview_start(App& app, CommandCall, commands::Arguments args) {
    const auto id = args.get<base::Uuid>("id");
    auto options = args.get<jobs::TranscriptionOptions>("options");
    if (options.selection.provider != providers::ProviderId::local)
        co_return base::fail(std::string(preview_needs_local_message));
    const auto shell = app.state.try_get<Shell>();
    if (!shell) co_return base::fail(std::string(recorder::unavailable_message));
    auto status = co_await live_status(shell->recorder);
    if (!status) co_return base::fail(std::move(status.error()));
    if (!live_capturing(status, id)) co_return base::fail(std::string(capture_not_active_message));

    const bool inserted = shell->preview_tasks.with([&](auto& running) { return running.insert(id).second; });
    // A running preview keeps its options.
    if (!inserted) co_return std::string("null");
    options.cleanup = cleanup::PolicyOff{};
    shell->preview_options.with([&](auto& table) {
        std::erase_if(table, [&](const auto& entry) { return entry.first != id; });
        table.insert_or_assign(id, options);
    });
    rt::spawn(app.executor, live_preview(app, shell->recorder, std::move(options), id), "live preview");
    co_return std::string("null");
}

void live_emit_preview(App& app, const base::Uuid& id, const std::string& text) {
    if (!app.shell) return;
    const std::string payload = nlohmann::json{{"id", id.to_string()}, {"text", text}}.dump();
    app.shell->post([&app, payload] {
        if (!app.shell) return;
        if (auto* main = app.shell->find_window("main")) main->emit("tamble-preview", payload);
    });
}

// capture_preview: a saved-audio transcription of what the live capture has committed so far.
rt::Task<CommandResult> capture_preview(App& app, CommandCall, commands::Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    const auto id = args.get<base::Uuid>("id");
    auto options = args.get<jobs::TranscriptionOptions>("options");
    // The live capture is read only through the recorder, which no deletion touches: no lock.
    auto status = co_await live_status(shell->recorder);
    if (!status) co_return base::fail(std::move(status.error()));
    if (!live_capturing(status, id)) co_return base::fail(std::string(capture_not_active_message));
    auto load = [recorder = shell->recorder, id] { return transcription::load_native_recording(recorder, id, true); };
    auto loaded = co_await recorder::off_executor(std::move(load));
    if (!loaded) co_return base::fail(std::string(recorder::unavailable_message));
    if (!*loaded) co_return base::fail(std::move(loaded->error()));

    auto runtime = co_await jobs::runtime::shared();
    if (!runtime) co_return base::fail(std::move(runtime.error().message));
    auto in_progress = co_await (*runtime)->jobs->reload();
    if (!in_progress) co_return base::fail(std::move(in_progress.error().message));
    if (!in_progress->empty()) co_return base::fail(local_stt::local_worker_unreachable().message);
    const auto local = local_stt::preview::first_local_provider((*runtime)->providers);
    if (!local) co_return base::fail(local_stt::local_worker_unreachable().message);
    auto transcript = co_await local->transcribe(local_stt::preview::opened_native_audio(std::move(**loaded)), std::move(options));
    if (!transcript) co_return base::fail(std::move(transcript.error().message));
    co_return json_records::to_compact(*transcript);
}

}  // namespace

std::shared_ptr<CaptureHooks> shared_hooks(App& app) {
    if (auto hooks = app.state.try_get<CaptureHooks>()) return hooks;
    app.state.manage(std::make_shared<CaptureHooks>());
    return app.state.try_get<CaptureHooks>();
}

rt::Task<void> live_preview(App& app, RecorderHandle recorder, jobs::TranscriptionOptions options, base::Uuid id) {
    const auto shell = app.state.try_get<Shell>();
    std::uint64_t last_prepared = 0;
    for (;;) {
        co_await rt::sleep_for(preview_pass_interval);
        auto load = [recorder, id] { return transcription::load_native_recording(recorder, id, true); };
        auto loaded = co_await recorder::off_executor(std::move(load));
        if (!loaded || !*loaded) {
            // A failed load ends the task once the recorder no longer captures this recording.
            auto status = co_await live_status(recorder);
            if (live_capturing(status, id)) continue;
            break;
        }
        const auto& prepared = (*loaded)->prepared;
        if (!prepared || prepared->byte_length < preview_min_prepared_bytes || prepared->byte_length <= last_prepared)
            continue;
        last_prepared = prepared->byte_length;
        auto text = co_await local_stt::preview::run_live_preview(std::move(**loaded), options);
        // A failed pass waits for new audio; the same audio is not previewed again.
        if (!text) continue;
        const auto hooks = live_hooks(app);
        if (hooks && hooks->offer_live_text) co_await hooks->offer_live_text(app, id, *text, options.vocabulary);
        auto status = co_await live_status(recorder);
        if (live_capturing(status, id)) live_emit_preview(app, id, *text);
    }
    if (shell) shell->preview_tasks.with([&](auto& running) { running.erase(id); });
}

rt::Task<void> final_ahead(RecorderHandle recorder, base::Uuid id, jobs::TranscriptionOptions options) {
    auto load = [recorder = std::move(recorder), id] { return transcription::load_native_recording(recorder, id, false); };
    auto loaded = co_await recorder::off_executor(std::move(load));
    if (!loaded || !*loaded) co_return;
    co_await local_stt::preview::run_final_ahead(std::move(**loaded), std::move(options));
}

void register_live_capture_commands(CommandTable& table) {
    commands::add_task(table, "capture_start", capture_start);
    commands::add_task(table, "capture_status", capture_status);
    commands::add_task(table, "capture_stop", capture_stop);
    commands::add_task(table, "capture_preview_start", capture_preview_start);
    commands::add_task(table, "capture_preview", capture_preview);
}

}  // namespace shell::capture
