#pragma once
// The overlay panel as the rest of the shell reaches it: whether it should be on screen, its place,
// its topmost order, the notices on its pill and the manual restore. `install_panel` fills the
// setup hooks and the notice and delivery seams with this module's operations.
#include "shell/app.h"
#include "shell/state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {
class DesktopProbe;
}

namespace shell::panel {

// Whether the panel should be on screen for the shell's latest snapshot (false without one), or for
// the given snapshot (compact JSON of the session message). Never in probe mode or with visibility
// "off"; always while a notice holds the panel; after a session ("idle", "success", "canceled", or
// "transcribing" once its text was pasted) only with visibility "always"; otherwise unless the user
// dismissed this session's panel.
bool panel_wanted(const Shell& shell);
bool panel_wanted(const Shell& shell, std::string_view snapshot_json);

// Sizes the panel from the scale preference and moves it to its place on the monitor under the
// pointer. Any thread: the window work runs on the main loop.
void place_panel(App& app);
// Places the panel again when the pointer went to another monitor; nothing with visibility "off".
void refresh_panel_placement(App& app);

// Shows and raises the panel above ordinary windows without taking the focus, or hides it; the
// watchdog learns the intent at once. Any thread: the window work runs on the main loop.
void restore_topmost_order(App& app, bool shown);

// A notice on the panel's pill. With a session id it shows only while that session is the page's
// current one. `ms` 0 holds the panel without a time limit; otherwise the panel's own rule decides
// again once the time has passed (unless a newer notice came). Any thread.
void show_notice(App& app, std::optional<std::string> session_id, std::string title, std::string text,
                 std::uint64_t ms, std::optional<std::string> tone);

// The tray's "restore the floating panel": the panel window is destroyed and the watchdog builds it
// again; recorded as "manual_restore". Nothing without a panel window. Any thread.
void restore_panel(App& app);

// Registers the panel's state and fills the hooks schedule_panel_refresh, place_panel,
// start_panel_watchdog, note_panel_alive and remember_panel_position, the notice service of the
// shortcut road, the session-snapshot follow-up and the delivery's post-paste re-assertion.
// `probe` reads the desktop around the panel (covering windows, pixels); without one the panel is
// never taken as covered and a presentation check cannot be decided.
void install_panel(App& app, std::shared_ptr<platform::desktop::DesktopProbe> probe = nullptr);

}  // namespace shell::panel
