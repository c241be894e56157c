#include "shell/setup.h"

#include "base/time.h"
#include "platform/files.h"
#include "shell/delivery/targets.h"
#include "shell/startup_log.h"
#include "shell/state.h"
#include "shell/system.h"
#include "shell/windows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace shell {
namespace {

// The lease is one open descriptor with an exclusive lock, held until the process ends. A lock
// file that another process holds fails at once.
base::Expected<platform::files::ExclusiveLock, std::string> take_data_lease(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "desktop.lock";
    auto lease = platform::files::try_lock_exclusive(path);
    if (lease) return std::move(*lease);
    if (lease.error() == std::errc::operation_would_block || lease.error() == std::errc::resource_unavailable_try_again)
        return base::fail(std::string(lease_held_message));
    return base::fail(std::string(lease_open_failed_message));
}

base::Expected<void, std::string> create_window(App& app, platform::shell::WindowOptions options) {
    if (!options.data_dir.empty()) (void)platform::files::mkdirs(options.data_dir);
    auto window = app.shell->create_window(std::move(options));
    if (!window) return base::fail(std::move(window.error()));
    return {};
}

}  // namespace

platform::shell::Rect initial_panel_position(const platform::shell::Rect& area, const platform::shell::Rect& panel) {
    platform::shell::Rect placed = panel;
    placed.x = area.x + (area.width - panel.width) / 2;
    placed.y = area.y + area.height - panel.height - 24;
    return placed;
}

base::Expected<void, std::string> setup(App& app, SetupInputs inputs) {
    const auto& root = inputs.root;

    // 1-3: the data lease.
    auto lease = take_data_lease(inputs.data_dir);
    if (!lease) return base::fail(std::move(lease.error()));
    append_startup_log(root, "data lease acquired");

    // 4: preferences.
    auto preferences = preferences::default_preferences();
    if (app.hooks.load_preferences) {
        auto loaded = app.hooks.load_preferences(root);
        if (!loaded) return base::fail(std::move(loaded.error()));
        preferences = std::move(*loaded);
    }
    // 5: the sound-cue worker.
    if (app.hooks.spawn_cue_worker) app.hooks.spawn_cue_worker(app);
    // 6: system settings.
    // Blocking: the setup step runs before any window can be served.
    auto system_settings = system::load(root, *system::services_of(app));
    if (!system_settings) return base::fail(std::move(system_settings.error()));
    // 7: the audio-ducking thread.
    if (app.hooks.spawn_ducking_thread) app.hooks.spawn_ducking_thread(app, root / "State" / "ducking-recovery.json");

    // 8: the shell state, registered before any window, task or shortcut can reach it.
    auto shell = std::make_shared<Shell>();
    shell->root = root;
    shell->started_at = std::chrono::steady_clock::now();
    shell->probe = inputs.flags.probe;
    shell->data_lease = std::move(*lease);
    shell->capture = inputs.capture;
    shell->recorder = inputs.recorder;
    shell->system.set(*system_settings);
    shell->preferences.set(std::move(preferences));
    shell->delivery = delivery::delivery_state(app);
    app.state.manage(shell);

    // 9-10: the account service and the transcript-history background.
    if (app.hooks.start_account_service) app.hooks.start_account_service(app, root);
    if (app.hooks.start_history_background) app.hooks.start_history_background(app, root);

    // 11-12: the saved jobs.
    const std::uint64_t wall_clock_ms = base::unix_now_ms();
    if (app.hooks.open_saved_jobs) {
        if (auto opened = app.hooks.open_saved_jobs(); !opened) return base::fail(std::string(saved_jobs_failed_message));
    }
    append_startup_log(root, "saved jobs ready");
    if (app.hooks.reconcile_saved_context) app.hooks.reconcile_saved_context(app, wall_clock_ms);

    // 13: the main window with the request hook.
    RequestHook hook{inputs.router, inputs.capture, app.executor};
    auto main_options = main_window_options(app, root, inputs.flags, std::move(hook));
    if (app.hooks.restore_main_placement) app.hooks.restore_main_placement(app, main_options);
    if (auto created = create_window(app, std::move(main_options)); !created) return created;

    // 14-15: the overlay panel.
    append_startup_log(root, "panel build starting");
    auto panel = create_window(app, overlay_window_options(app, root));
    append_startup_log(root, "panel build returned");
    if (!panel) return panel;
    if (app.hooks.schedule_panel_refresh) {
        if (auto* overlay = app.shell->find_window("overlay")) app.hooks.schedule_panel_refresh(app, *overlay);
        append_startup_log(root, "panel surface refresh returned");
    }
    append_startup_log(root, "main window and panel created");

    // 16: the panel's first position; failed queries leave it where it is.
    if (auto* main = app.shell->find_window("main"); main) {
        auto* overlay = app.shell->find_window("overlay");
        const auto area = main->monitor_area();
        const auto outer = overlay ? overlay->outer_rect() : std::nullopt;
        if (overlay && area && outer) {
            const auto placed = initial_panel_position(*area, *outer);
            overlay->move(placed.x, placed.y);
        }
    }

    // 17: a probe run has no relays, no tray, no shortcuts and no keyboard hook.
    if (inputs.flags.probe) {
        if (app.hooks.start_probe) app.hooks.start_probe(app);
        return {};
    }

    // 18: job-status relay, panel watchdog and status relay.
    if (app.hooks.relay_job_status) {
        if (auto subscribed = app.hooks.relay_job_status(app); !subscribed)
            return base::fail(std::string(subscribe_failed_message));
    }
    if (app.hooks.start_panel_watchdog) app.hooks.start_panel_watchdog(app);
    if (app.hooks.relay_status_events) app.hooks.relay_status_events(app);

    // 19: the tray-menu window.
    if (auto created = create_window(app, tray_window_options(app, root)); !created) return created;

    // 20: the panel's size and place from the preferences.
    if (app.hooks.place_panel) app.hooks.place_panel(app);

    // 21: the tray icon; without a tray host the program runs on without one.
    if (app.hooks.install_tray) {
        auto installed = app.hooks.install_tray(app);
        if (!installed) return base::fail(std::move(installed.error()));
        if (*installed) append_startup_log(root, "tray installed");
    }

    // 22: mode shortcuts; a failure is shown and setup goes on.
    if (app.hooks.register_mode_shortcuts) {
        if (auto problem = app.hooks.register_mode_shortcuts(app); problem && app.show_dialog)
            app.show_dialog("Mode shortcuts", *problem);
    }
    // 23: the keyboard hook threads.
    if (app.hooks.spawn_input_threads) {
        if (auto started = app.hooks.spawn_input_threads(app); !started) return started;
    }
    // 24: recording shortcuts.
    if (app.hooks.register_recording_shortcuts) {
        if (auto registered = app.hooks.register_recording_shortcuts(app); !registered) return registered;
    }

    append_startup_log(root, "setup complete");
    return {};
}

}  // namespace shell
