#pragma once
// The JSON the panel page receives from the shell: the preferences and theme records, and the
// watchdog's health check with everything a reloaded page needs to draw itself again.
#include "shell/preferences/preferences.h"
#include "shell/state.h"

#include <cstdint>
#include <string>

namespace shell::panel {

// The preferences' fourteen keys in their order; `position` as [x, y] or null.
std::string preferences_json(const preferences::Preferences& preferences);
std::string theme_json(const preferences::OverlayTheme& theme);

// "tamble-panel-sync": nonce, presentation, the snapshot (or null), preferences, theme (or null)
// and the waiting count, keys sorted.
std::string panel_sync_payload(const Shell& shell, std::uint64_t nonce);

}  // namespace shell::panel
