#include "shell/panel/watchdog.h"

#include "runtime/spawn.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "shell/panel/actions.h"
#include "shell/panel/panel.h"
#include "shell/panel/placement.h"
#include "shell/panel/recovery.h"
#include "shell/panel/surface.h"
#include "shell/panel/payloads.h"
#include "shell/panel/topmost.h"

#include <limits>

namespace shell::panel {
namespace {

constexpr auto recovery_after = std::chrono::seconds(8);

void watchdog_window_step(App& app, CyclePlan plan) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell || !app.shell) return;
    auto* panel = app.shell->find_window("overlay");
    if (!panel) {
        // The plan is dropped; its bookkeeping stays.
        recreate_overlay(app);
        return;
    }
    if (!panel->is_visible() || panel->is_minimized()) {
        place_panel_now(app, *panel, shell->preferences.get());
        restore_topmost_now(app, *panel, true);
        record_outcome(app, "restore_visibility", true);
    } else if (is_covered(app, *panel)) {
        (void)panel->raise_above();
        record_outcome(app, "topmost_order_restored", true);
    }
    switch (plan.action) {
        case CyclePlan::Action::none: break;
        case CyclePlan::Action::check: panel->emit("tamble-panel-sync", panel_sync_payload(*shell, plan.nonce)); break;
        case CyclePlan::Action::reload:
            panel->reload();
            record_outcome(app, plan.blank_surface ? "blank_surface_reload" : "unresponsive_reload", true);
            break;
        case CyclePlan::Action::destroy:
            panel->destroy();
            record_outcome(app, plan.blank_surface ? "blank_surface_destroy" : "unresponsive_destroy", true);
            break;
    }
}

}  // namespace

CyclePlan plan_cycle(PanelHealth& health, Clock::time_point now, bool wanted) {
    note_seen(health, now, wanted);
    health.last_round_at = now;
    CyclePlan plan;
    plan.blank_surface = health.blank_surface;
    if (!wanted) return plan;
    if (health.unanswered < recovery_after) {
        if (!health.pending_nonce) {
            health.next_nonce += 1;
            health.pending_nonce = health.next_nonce;
        }
        plan.action = CyclePlan::Action::check;
        plan.nonce = *health.pending_nonce;
        return plan;
    }
    if (health.recoveries != std::numeric_limits<std::uint32_t>::max()) health.recoveries += 1;
    health.pending_nonce.reset();
    health.unanswered = {};
    plan.action = health.recoveries == 1 ? CyclePlan::Action::reload : CyclePlan::Action::destroy;
    return plan;
}

void watchdog_cycle(App& app) {
    const auto shell = app.state.try_get<Shell>();
    // A quit under way pauses the watchdog; an abandoned quit lets it go on.
    if (!shell || shell->quitting.load()) return;
    const bool wanted = panel_wanted(*shell);
    const auto state = panel_state(app);
    const auto now = state->services.now();
    const CyclePlan plan = state->health.with([&](PanelHealth& health) { return plan_cycle(health, now, wanted); });
    if (!wanted) return;
    on_main(app, [&app, plan] { watchdog_window_step(app, plan); });
}

rt::Task<void> watchdog(App& app) {
    record_outcome(app, "watchdog_started", true);
    const auto state = panel_state(app);
    for (;;) {
        // A wake-up before the wait begins is kept by the signal.
        (void)co_await rt::with_timeout(state->services.watchdog_period, state->wake.notified());
        watchdog_cycle(app);
    }
}

void start_watchdog(App& app) { rt::spawn(app.executor, watchdog(app), "panel watchdog"); }

}  // namespace shell::panel
