#pragma once
// The page-load and window-event handlers of the webview shell, and bringing the main window
// forward. All run on the main thread.
#include "platform/shell.h"
#include "shell/app.h"

#include <string>

namespace shell {

// When the main page starts (re)loading: the shell forgets the session it knew, the pending start,
// the shortcut capture and the history block, and the overlay shows nothing waiting.
void on_page_load(App& app, const platform::shell::PageLoad& load);

// True keeps the window open after a close request (the main window hides instead).
bool on_window_event(App& app, const std::string& label, const platform::shell::WindowEvent& event);

// Un-minimises, shows and focuses the main window; nothing when it does not exist.
void show_main_window(App& app);

}  // namespace shell
