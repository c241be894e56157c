#include "platform/desktop_probe.h"
#include "shell/delivery/delivery.h"
#include "shell/panel/actions.h"
#include "shell/panel/panel.h"
#include "shell/panel/panel_state.h"
#include "shell/panel/placement.h"
#include "shell/panel/recovery.h"
#include "shell/panel/surface.h"
#include "shell/panel/topmost.h"
#include "shell/panel/watchdog.h"
#include "shell/preferences/commands.h"
#include "shell/shortcut/session.h"

namespace shell::panel {

std::shared_ptr<PanelState> panel_state(App& app) {
    if (auto state = app.state.try_get<PanelState>()) return state;
    app.state.manage(std::make_shared<PanelState>());
    return app.state.try_get<PanelState>();
}

void on_main(App& app, std::function<void()> work) {
    if (app.shell) app.shell->post(std::move(work));
}

void restore_panel(App& app) {
    on_main(app, [&app] {
        auto* panel = app.shell->find_window("overlay");
        if (!panel) return;
        panel->destroy();
        record_outcome(app, "manual_restore", true);
        // The watchdog builds it again on its next look.
        panel_state(app)->wake.notify_one();
    });
}

void install_panel(App& app, std::shared_ptr<platform::desktop::DesktopProbe> probe) {
    panel_state(app)->services.probe = std::move(probe);

    // A panel built anew has a window id of its own, so its first refresh applies everything.
    app.hooks.schedule_panel_refresh = [](App& a, platform::shell::Window&) { schedule_refresh(a); };
    app.hooks.place_panel = [](App& a) { place_panel(a); };
    app.hooks.start_panel_watchdog = [](App& a) { start_watchdog(a); };
    app.hooks.note_panel_alive = [](App& a, std::uint64_t nonce) { note_alive(a, nonce); };
    // While the panel's place is the remembered one, a move of the window is its new place, in
    // memory and, through the preferences' one writer, in the file.
    app.hooks.remember_panel_position = [](App& a, int x, int y) { preferences::remember_panel_position(a, x, y); };

    const auto shortcuts = shortcut_services(app);
    shortcuts->show_notice = [](App& a, const NoticeRequest& notice) {
        show_notice(a, notice.session_id, notice.text, notice.detail, notice.hold_ms, notice.tone);
    };
    shortcuts->after_snapshot = [before = std::move(shortcuts->after_snapshot)](App& a, const std::string& snapshot) {
        if (before) before(a, snapshot);
        follow_snapshot(a, snapshot);
    };
    if (const auto delivery = delivery::delivery_services(app))
        delivery->restore_topmost_order = [](App& a) { reassert_overlay(a); };
}

}  // namespace shell::panel
