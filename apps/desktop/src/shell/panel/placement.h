#pragma once
// Where the panel goes: 112 × 44 logical pixels times the scale preference, on the work area of the
// monitor under the pointer, centred 24 pixels from its bottom or top, or at the remembered place
// kept relative to the work area it was remembered on.
#include "platform/shell.h"
#include "shell/app.h"
#include "shell/preferences/preferences.h"

#include <functional>
#include <optional>

namespace shell::panel {

struct PanelPlace {
    platform::shell::Rect frame;  // physical pixels
    bool operator==(const PanelPlace&) const = default;
};

using MonitorAt = std::function<std::optional<platform::shell::Monitor>(platform::shell::Point)>;

// The panel's frame on `monitor` for the preferences; `monitor_at` finds the monitor of a
// remembered position.
PanelPlace panel_place(const platform::shell::Monitor& monitor, const preferences::Preferences& preferences,
                       const MonitorAt& monitor_at);

// Main thread: sizes and moves the panel window (hides it first with visibility "off").
void place_panel_now(App& app, platform::shell::Window& panel, const preferences::Preferences& preferences);
// Main thread: the pointer is on another monitor than the panel, and not over the panel.
bool panel_needs_monitor_move(App& app, platform::shell::Window& panel);

}  // namespace shell::panel
