#pragma once
// The overlay page's one command, overlay_action (its buttons, the drag of the pill, its replay
// request, the answer to a health check and the report of a shown state), and the panel's part of
// every stored session snapshot.
#include "shell/app.h"

#include <string>
#include <string_view>

namespace shell::panel {

void register_panel_commands(CommandTable& table);

// After the main page's snapshot was stored (under the snapshot's lock): places, shows and raises
// the panel when the session wants it, hides it otherwise.
void follow_snapshot(App& app, std::string_view snapshot_json);

}  // namespace shell::panel
