#pragma once
// The panel's place in the stacking order: shown and raised above ordinary windows without taking
// the focus, or hidden.
#include "platform/shell.h"
#include "shell/app.h"

namespace shell::panel {

// Main thread: notes the intent for the watchdog, refreshes the surface, then hides the panel, or
// un-minimizes, shows and raises it, recording "topmost_order_restored" when an ordinary window
// covered it.
void restore_topmost_now(App& app, platform::shell::Window& panel, bool shown);

// Main thread, after a paste: the panel as the current session wants it, above the target.
void reassert_overlay(App& app);

}  // namespace shell::panel
