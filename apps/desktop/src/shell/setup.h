#pragma once
// The setup step: runs once on the main thread when the shell's loop starts, before any window
// exists. It takes the data lease, loads the settings, builds and registers `Shell`, opens the
// saved jobs and creates the main window, the overlay panel and the tray-menu window, then hands
// over to the tray, shortcut and input subsystems. It stops at the first failure with one sentence.
#include "http/router.h"
#include "shell/app.h"
#include "shell/capture/recorder.h"
#include "shell/capture_access.h"
#include "shell/command_line.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view lease_open_failed_message =
    "Velloran Sorvane is already using this data. Quit the previous Velloran Sorvane before launching this one.";
inline constexpr std::string_view lease_held_message = "Velloran Sorvane data is already in use.";
inline constexpr std::string_view saved_jobs_failed_message = "Cannot open saved jobs.";
inline constexpr std::string_view subscribe_failed_message = "Cannot subscribe to saved jobs.";

struct SetupInputs {
    std::shared_ptr<CaptureAccess> capture;
    std::filesystem::path data_dir;
    std::filesystem::path root;
    http::Router router;
    LaunchFlags flags;
    recorder::RecorderHandle recorder;
};

base::Expected<void, std::string> setup(App& app, SetupInputs inputs);

// Where the overlay panel goes first: centred along the bottom of the main window's monitor area,
// 24 pixels above its bottom edge.
platform::shell::Rect initial_panel_position(const platform::shell::Rect& area, const platform::shell::Rect& panel);

}  // namespace shell
