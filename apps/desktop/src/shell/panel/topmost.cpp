#include "shell/panel/topmost.h"

#include "shell/panel/panel.h"
#include "shell/panel/recovery.h"
#include "shell/panel/surface.h"

namespace shell::panel {

void restore_topmost_now(App& app, platform::shell::Window& panel, bool shown) {
    note_visibility(app, shown);
    schedule_refresh(app);
    if (!shown) {
        panel.hide();
        return;
    }
    if (panel.is_minimized()) panel.unminimize();
    panel.show();
    if (!panel.native_id()) return;
    // Judged before the raise: afterwards nothing covers it.
    const bool broken = is_covered(app, panel);
    (void)panel.raise_above();
    if (broken) record_outcome(app, "topmost_order_restored", true);
}

void restore_topmost_order(App& app, bool shown) {
    on_main(app, [&app, shown] {
        if (auto* panel = app.shell->find_window("overlay")) restore_topmost_now(app, *panel, shown);
    });
}

void reassert_overlay(App& app) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell || !app.shell) return;
    const auto snapshot = shell->session_snapshot.get();
    if (!snapshot) return;
    auto* panel = app.shell->find_window("overlay");
    if (!panel) return;
    restore_topmost_now(app, *panel, panel_wanted(*shell, *snapshot));
}

}  // namespace shell::panel
