#pragma once
// The panel watchdog: every 2 s, or at once when the panel becomes wanted or unwanted, it checks a
// panel that the dictation wants on screen: shown, above ordinary windows, and answering a numbered
// health check ("tamble-panel-sync"). A page silent for 8 s is reloaded, the next time its window
// is destroyed and built again. While a quit is under way it pauses; it ends with the process.
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/panel/panel_state.h"

#include <cstdint>
#include <optional>

namespace shell::panel {

struct CyclePlan {
    enum class Action : std::uint8_t { none, check, reload, destroy };
    Action action = Action::none;
    std::uint64_t nonce = 0;  // the check's
    bool blank_surface = false;
    bool operator==(const CyclePlan&) const = default;
};

// One cycle's bookkeeping on the health record.
CyclePlan plan_cycle(PanelHealth& health, Clock::time_point now, bool wanted);

// One cycle: the bookkeeping now, the window work on the main loop. Nothing while quitting.
void watchdog_cycle(App& app);

rt::Task<void> watchdog(App& app);
// Starts the watchdog on the runtime; once.
void start_watchdog(App& app);

}  // namespace shell::panel
