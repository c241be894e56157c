#include "shell/ducking/notify.h"

#include "runtime/runtime.h"
#include "shell/state.h"
#include "shell/tray/tray.h"

#include <future>
#include <utility>

namespace shell::audio {
namespace {

std::shared_ptr<AudioWorkers> audio_workers(App& app) {
    if (auto workers = app.state.try_get<AudioWorkers>()) return workers;
    auto created = std::make_shared<AudioWorkers>();
    app.state.manage(created);
    return app.state.try_get<AudioWorkers>();
}

}  // namespace

void notify_worker_and_tray(App& app, bool recording, bool cue_allowed) {
    tray::set_recording(app, recording);
    const auto shell = app.state.try_get<Shell>();
    const auto workers = app.state.try_get<AudioWorkers>();
    if (!shell || !workers) return;
    const auto settings = shell->system.get();
    if (workers->ducking) set_ducking(*workers->ducking, recording && settings.duck_audio);
    if (workers->cue && cue_allowed && settings.sounds) cue_beep(*workers->cue, recording);
}

rt::Task<void> restore_before_quit(App& app) {
    const auto workers = app.state.try_get<AudioWorkers>();
    if (!workers || !workers->ducking) co_return;
    auto restored = set_ducking_acknowledged(*workers->ducking, false).share();
    auto wait = [restored] { return restored.wait_for(restore_wait_limit) == std::future_status::ready; };
    try {
        (void)co_await rt::blocking(std::move(wait));
    } catch (...) {
        // The wait itself could not run; the quit goes on.
    }
}

void install_audio_hooks(SubsystemHooks& hooks, platform::audio::Connector connect) {
    hooks.spawn_cue_worker = [connect](App& app) {
        audio_workers(app)->cue = spawn_cue_worker(platform::audio::reconnecting(connect));
    };
    hooks.spawn_ducking_thread = [connect](App& app, const std::filesystem::path& recovery_file) {
        audio_workers(app)->ducking = spawn_ducking_thread(platform::audio::reconnecting(connect), recovery_file);
    };
    hooks.notify_worker_and_tray = [](App& app, bool recording, bool cue_allowed) {
        notify_worker_and_tray(app, recording, cue_allowed);
    };
}

}  // namespace shell::audio
