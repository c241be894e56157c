#pragma once
// The desktop program as its handlers and commands reach it: the webview shell, the runtime, the
// command table, the registered states, and the entry points of subsystems that fill them later.
#include "base/result.h"
#include "platform/shell.h"
#include "runtime/task.h"
#include "shell/app_context.h"
#include "shell/managed_state.h"
#include "shell/preferences/preferences.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {

struct App;

// A command's answer: a JSON value as compact text, or one sentence for the page.
using CommandResult = base::Expected<std::string, std::string>;

struct CommandCall {
    std::string command;
    std::string window_label;
    std::string page_url;
    std::string arguments_json;
};

// Runs on the main thread and answers at once.
using SyncCommand = std::function<CommandResult(App&, const CommandCall&)>;
// Runs on the asynchronous runtime; the main thread goes on meanwhile.
using TaskCommand = std::function<rt::Task<CommandResult>(App&, CommandCall)>;

struct CommandEntry {
    std::string window_label;  // the one window whose page may call it
    std::variant<SyncCommand, TaskCommand> body;
};

class CommandTable {
public:
    // A name given twice is a program error and aborts.
    void add(std::string name, std::string window_label, SyncCommand body);
    void add_task(std::string name, std::string window_label, TaskCommand body);
    const CommandEntry* find(std::string_view name) const;

private:
    std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Steps of the setup and of the handlers whose subsystems come with later work. Each is optional:
// an empty one is skipped (a check passes, a start starts nothing).
struct SubsystemHooks {
    // The desktop preferences the shell starts with; empty: the defaults.
    std::function<base::Expected<preferences::Preferences, std::string>(const std::filesystem::path& root)>
        load_preferences;
    std::function<void(App&)> spawn_cue_worker;
    std::function<void(App&, const std::filesystem::path& recovery_file)> spawn_ducking_thread;
    std::function<void(App&, const std::filesystem::path& root)> start_account_service;
    std::function<void(App&, const std::filesystem::path& root)> start_history_background;
    // A blocking run of the job runtime's opening; the setup step waits for it.
    std::function<base::Expected<void, std::string>()> open_saved_jobs;
    std::function<void(App&, std::uint64_t wall_clock_ms)> reconcile_saved_context;
    std::function<void(App&, platform::shell::WindowOptions&)> restore_main_placement;
    std::function<void(App&, platform::shell::Window& overlay)> schedule_panel_refresh;
    std::function<void(App&)> start_probe;
    // Subscribes to the job-status events and starts relaying them.
    std::function<base::Expected<void, std::string>(App&)> relay_job_status;
    std::function<void(App&)> start_panel_watchdog;
    std::function<void(App&)> relay_status_events;
    std::function<void(App&)> place_panel;
    // True when a tray icon was installed; false when there is no tray host.
    std::function<base::Expected<bool, std::string>(App&)> install_tray;
    // An error sentence when some mode shortcut could not be registered.
    std::function<std::optional<std::string>(App&)> register_mode_shortcuts;
    std::function<base::Expected<void, std::string>(App&)> spawn_input_threads;
    std::function<base::Expected<void, std::string>(App&)> register_recording_shortcuts;
    // Handlers.
    std::function<void(App&, bool recording, bool cue_allowed)> notify_worker_and_tray;
    std::function<void(bool active)> set_keyboard_capture;
    std::function<void(App&, platform::shell::Window& main)> remember_main_placement;
    std::function<void(App&, int x, int y)> remember_panel_position;
    std::function<void(App&, std::uint64_t nonce)> note_panel_alive;
};

struct App {
    App(rt::Executor executor, AppContext context) : executor(std::move(executor)), context(std::move(context)) {}

    platform::shell::Application* shell = nullptr;  // set once the webview shell is built
    rt::Executor executor;                          // the shared asynchronous runtime
    AppContext context;
    CommandTable commands;
    ManagedState state;
    SubsystemHooks hooks;
    // A message dialog that does not wait to be closed (the setup step's shortcut problems).
    std::function<void(std::string_view caption, std::string_view text)> show_dialog;
};

}  // namespace shell
