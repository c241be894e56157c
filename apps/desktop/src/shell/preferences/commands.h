#pragma once
// The preference commands of the main page (preferences_get, preferences_save, preferences_theme),
// the tray's panel switch, and the panel moves that the remembered placement keeps. A save
// registers new shortcuts before the file is written, releases the old ones only after, and undoes
// every registration it made when a later step fails, so the previous settings stay in force.
#include "base/result.h"
#include "platform/global_shortcuts.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/preferences/preferences.h"
#include "shell/preferences/writer.h"
#include "shell/state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace shell::preferences {

inline constexpr std::string_view maintenance_busy_message = "Settings maintenance is busy.";
inline constexpr std::string_view finish_recording_message = "Finish recording before changing shortcuts.";
inline constexpr std::string_view mode_shortcut_message =
    "This shortcut belongs to a dictation mode. Change it in Modes first.";
inline constexpr std::string_view shortcut_in_use_message = "Shortcut is already in use. Previous settings retained.";
inline constexpr std::string_view invalid_theme_message = "Invalid theme.";
inline constexpr std::string_view invalid_theme_colour_message = "Invalid theme colour.";

// What the commands use of the shortcut and capture subsystems; each replaceable in tests.
struct PreferenceServices {
    // Blocking. The global-shortcut facility; asked only when a save changes a grab.
    std::function<base::Expected<platform::shortcuts::GlobalShortcuts*, std::string>(App&)> shortcuts;
    // Blocking. Whether a capture runs; empty: the shell's capture access is asked.
    std::function<base::Expected<bool, std::string>(App&)> capture_active;
    // Gives the keyboard observer the record's modifier-only chords.
    std::function<void(App&, const Preferences&)> set_hook_shortcuts;
};

struct PreferencesState {
    explicit PreferencesState(PreferencesWriter::WriteFile write_file = {}, PreferencesWriter::RunLater run_later = {})
        : writer(std::move(write_file), std::move(run_later)) {}
    PreferenceServices services;
    PreferencesWriter writer;
    // Counts the panel moves stored in memory; a save or a panel switch that sees it change while it
    // writes takes the latest position.
    std::atomic<std::uint64_t> moves{0};
};

// Registers the state with the given services and file writer, fills the load_preferences hook, and
// lets the shortcut road and the delivery read the stored record.
void install_preferences(App& app, PreferenceServices services, PreferencesWriter::WriteFile write_file = {},
                         PreferencesWriter::RunLater run_later = {});

// preferences_get, preferences_save and preferences_theme.
void register_preferences_commands(CommandTable& table);

// The registered state; one with default services on first use.
std::shared_ptr<PreferencesState> preferences_state(App& app);

// The tray's panel item: "off" becomes "recording", anything else "off"; saved, placed and sent to
// the panel. No permit is taken and no shortcut changes.
rt::Task<base::Expected<void, std::string>> toggle_panel_visibility(App& app);

// While the placement is "remembered", a panel move becomes the stored position and is written
// through the one writer. Any thread; never waits on the disk.
void remember_panel_position(App& app, int x, int y);

// True when a candidate equals a registered mode hotkey; the registry's lock is taken once per
// candidate and never held between two.
bool any_shortcut_registered(const std::vector<platform::shortcuts::Hotkey>& candidates,
                             Locked<std::vector<ModeBinding>>& registry);

}  // namespace shell::preferences
