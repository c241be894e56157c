#include "shell/handlers.h"

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/state.h"
#include "shell/tray/tray.h"

namespace shell {
namespace {

using platform::shell::WindowEventKind;

rt::Task<void> ask_session_state(std::shared_ptr<CaptureAccess> capture) {
    // The answer is not needed; asking settles the recorder's view of the page that went away.
    auto work = [capture] { return capture->request_session_state(); };
    (void)co_await rt::blocking(std::move(work));
}

// The page's shortcut capture ends with its page or its window: the shortcuts work again.
void end_shortcut_capture(App& app, Shell& shell) {
    shell.shortcut_capture.store(false);
    if (app.hooks.set_keyboard_capture) app.hooks.set_keyboard_capture(false);
}

}  // namespace

void on_page_load(App& app, const platform::shell::PageLoad& load) {
    if (load.window_label != "main" || !load.started) return;
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return;
    if (app.hooks.notify_worker_and_tray) app.hooks.notify_worker_and_tray(app, false, false);
    end_shortcut_capture(app, *shell);
    // The recorder may take its time; the main thread does not wait for it.
    if (shell->capture) rt::spawn(app.executor, ask_session_state(shell->capture), "recorder session state");
    shell->session_snapshot.set(std::nullopt);
    shell->pending_session_id.set(std::nullopt);
    shell->waiting_count.store(0);
    if (app.shell) {
        if (auto* overlay = app.shell->find_window("overlay")) overlay->emit("tamble-waiting", R"({"count":0})");
    }
    shell->history_reloading.store(false);
}

bool on_window_event(App& app, const std::string& label, const platform::shell::WindowEvent& event) {
    auto* window = app.shell ? app.shell->find_window(label) : nullptr;
    if (label == "main") {
        if (event.kind == WindowEventKind::resized || event.kind == WindowEventKind::moved) {
            if (window && app.hooks.remember_main_placement) app.hooks.remember_main_placement(app, *window);
        } else if (event.kind == WindowEventKind::close_requested || event.kind == WindowEventKind::destroyed) {
            if (const auto shell = app.state.try_get<Shell>(); shell && shell->shortcut_capture.load())
                end_shortcut_capture(app, *shell);
            if (event.kind == WindowEventKind::destroyed) return false;
            // The program keeps running in the tray.
            if (window) window->hide();
            return true;
        }
        return false;
    }
    if (label == "overlay") {
        if (event.kind == WindowEventKind::resized || event.kind == WindowEventKind::scale_factor_changed) {
            if (window && app.hooks.schedule_panel_refresh) app.hooks.schedule_panel_refresh(app, *window);
        } else if (event.kind == WindowEventKind::moved) {
            if (app.state.try_get<Shell>() && app.hooks.remember_panel_position)
                app.hooks.remember_panel_position(app, event.x, event.y);
        } else if (event.kind == WindowEventKind::close_requested) {
            return true;
        }
        return false;
    }
    if (label == "tray-menu") {
        if (event.kind == WindowEventKind::focused && !event.focused) tray::hide_menu(app);
        return false;
    }
    return false;
}

void show_main_window(App& app) {
    if (!app.shell) return;
    auto* main = app.shell->find_window("main");
    if (!main) return;
    main->unminimize();
    main->show();
    main->focus();
}

}  // namespace shell
