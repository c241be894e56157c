#pragma once
// The three windows of the program: their properties, their navigation guards, and how each
// window's requests to the pages' origin are answered.
#include "platform/shell.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/request_hook.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Navigations never leave the pages' origin; the top document stays on its window's trusted page,
// a frame may show any page of the origin (the policy's frame-src decides the rest).
bool main_page_navigation_guard(const platform::shell::Navigation& navigation);
bool overlay_page_navigation_guard(const platform::shell::Navigation& navigation);
bool tray_page_navigation_guard(const platform::shell::Navigation& navigation);

// The embedded file for a request address, with its content type and, for pages, the policy.
platform::shell::ResourceResponse page_answer(const AppContext& context, std::string_view uri);

// A window's resource handler. Only the main window has the request hook; the other windows refuse
// the hook's paths instead of answering them with a page.
platform::shell::ResourceHandler window_resources(App& app, std::string label, std::optional<RequestHook> hook);

// The folder of a window's website data, directly below the data root.
std::filesystem::path webview_data_dir(const std::filesystem::path& root, std::string_view label);

// The main page's files it hands over (Save audio, Save text): how each save ended reaches the
// page as `tamble-download` with {"state": "saved", "canceled" or "failed"}, and a failure's
// sentence as "error".
inline constexpr std::string_view download_event = "tamble-download";
inline constexpr std::string_view download_failed_message = "The file could not be saved. Choose another folder and try again.";
std::string download_payload(const platform::shell::DownloadEnd& end);

// Asked when the main page wants to be asked before it is left (it does while recording).
platform::shell::LeaveQuestion main_leave_question();

platform::shell::WindowOptions main_window_options(App& app, const std::filesystem::path& root, const LaunchFlags& flags,
                                                   RequestHook hook);
// Tells the panel page, before its own scripts, that the shell gives it an opaque surface.
inline constexpr std::string_view overlay_init_script = "window.tamblePanelOpaque = true;";

platform::shell::WindowOptions overlay_window_options(App& app, const std::filesystem::path& root);
platform::shell::WindowOptions tray_window_options(App& app, const std::filesystem::path& root);

}  // namespace shell
