#pragma once
// The tray: one notification-area icon that shows how the dictation stands, opens the program's
// own menu window at a right-button press and brings the main window forward at a left click.
// `Tray` carries its state for the life of the process; two runtime tasks keep the menu snapshot
// and the icon in step with the session. Window and icon work runs on the main thread only.
#include "base/result.h"
#include "jobs/records.h"
#include "platform/tray.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/state.h"
#include "shell/tray/choices.h"
#include "shell/tray/commands.h"
#include "shell/tray/menu_model.h"
#include "shell/tray/menu_window.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_settings {
struct Settings;
}
namespace cleanup::modes {
struct ModeProfile;
struct ModeSettings;
}

namespace shell::tray {

// What the icon shows: 0 idle, 1 recording, 2 transcribing, 3 failed (the mark's visual state).
enum class TrayIconState : std::uint8_t { idle = 0, recording = 1, transcribing = 2, failed = 3 };

struct IconState {
    TrayIconState state = TrayIconState::idle;
    std::uint32_t size_px = 16;
    bool operator==(const IconState&) const = default;
};

inline constexpr std::string_view product_tooltip = "Velloran Sorvane";
inline constexpr std::string_view copied_tooltip = "Velloran Sorvane \xE2\x80\x94 transcript copied";
inline constexpr std::string_view stale_transcript_message = "That transcript is no longer current. Copy it from history.";
inline constexpr std::string_view section_unavailable_message =
    "Velloran Sorvane could not open that settings section. The window is open; choose the section from its sidebar.";
inline constexpr std::string_view microphone_list_unavailable_message = "Microphone list unavailable.";
inline constexpr std::string_view model_setup_unavailable_message = "Model setup unavailable.";
inline constexpr std::string_view unknown_preset_message = "Unknown language preset.";

std::string_view tooltip_for(TrayIconState state);
TrayIconState icon_state_for(TrayStatus status);

// The recorder's answer as the tray needs it.
struct RecorderFacts {
    bool active = false;
    bool operator==(const RecorderFacts&) const = default;
};

struct MicrophoneListing {
    std::vector<MicrophoneEntry> devices;
    std::optional<std::string> selected_id;
};

using IconInstaller = std::function<base::Expected<std::unique_ptr<platform::tray::TrayIcon>, std::string>(
    platform::shell::Application&, std::string_view tooltip, const platform::tray::Image&,
    platform::tray::EventHandler)>;

// What the tray uses of other parts of the program, each replaceable in tests. The blocking
// members run on the blocking pool.
struct Neighbours {
    // Puts the icon in the tray host; empty: there is no tray host.
    IconInstaller install_icon;
    // Blocking. The recorder's status; default: inactive.
    std::function<base::Expected<RecorderFacts, std::string>(App&)> recorder_status;
    // Blocking. The capture devices and the saved choice; default: "Microphone list unavailable.".
    std::function<base::Expected<MicrophoneListing, std::string>(App&)> list_microphones;
    // Blocking. Saves the microphone choice; a refusal is shown under "Microphone".
    std::function<base::Expected<void, std::string>(App&, std::optional<std::string> device_id)> select_microphone;
    // The language, engine and key lists; default: the settings API's setup status and catalogue.
    std::function<rt::Task<base::Expected<TrayChoices, std::string>>(App&)> read_choices;
    // The current transcription settings' interface language is Hebrew.
    std::function<rt::Task<bool>(App&)> interface_is_rtl;
    // Saves transcription settings through the one settings save; default: the settings API's.
    std::function<rt::Task<base::Expected<void, std::string>>(
        App&, std::function<base::Expected<void, std::string>(desktop_settings::Settings&)> change)>
        change_settings;
    // Every saved job, oldest first; default: the job runtime's folder.
    std::function<rt::Task<base::Expected<std::vector<jobs::Job>, std::string>>(App&)> list_jobs;
    // The mode choices in stored order; default: the mode store's settings.
    std::function<rt::Task<base::Expected<std::vector<TrayModeChoice>, std::string>>(App&)> read_modes;
    // Which of the profiles can run (a text model they need is configured); default: the
    // text-model clients' list.
    std::function<rt::Task<std::vector<bool>>(std::vector<cleanup::modes::ModeProfile>)> mode_readiness;
    // Makes `mode_id` the active mode; default: through the mode store's revision-checked save.
    std::function<rt::Task<base::Expected<void, std::string>>(App&, std::string mode_id)> choose_mode;
    // The preference switches; default: the panel's preference and the system settings.
    std::function<rt::Task<base::Expected<void, std::string>>(App&, Toggle)> toggle;
    // Prompts for and stores, or removes, a provider's key; default: the credentials' own.
    std::function<rt::Task<base::Expected<void, std::string>>(App&, std::string provider)> set_key;
    std::function<rt::Task<base::Expected<void, std::string>>(App&, std::string provider)> clear_key;
    // Blocking. Opens a folder in the file manager.
    std::function<base::Expected<void, std::string>(const std::filesystem::path&)> open_folder;
    // Main thread. The floating panel's manual restore; default: nothing.
    std::function<void(App&)> restore_panel;
    // The recorder's answer is awaited at most this long.
    std::chrono::milliseconds recorder_bound{500};
    // Each wait of the refresh loop.
    std::chrono::milliseconds refresh_period{2000};
    std::chrono::milliseconds transient_tooltip{3000};
};

// The defaults above.
Neighbours default_neighbours();

struct Tray {
    std::unique_ptr<platform::tray::TrayIcon> icon;  // main thread only
    std::shared_ptr<rt::Notify> status_changed = std::make_shared<rt::Notify>();
    std::shared_ptr<rt::Notify> refresh_requested = std::make_shared<rt::Notify>();
    Locked<std::optional<std::uint64_t>> recording_since_ms;
    Locked<std::optional<TrayMenuState>> last_menu_state;
    Locked<std::optional<MenuAnchor>> menu_anchor;
    Locked<std::optional<std::string>> pending_menu;  // compact JSON of the last payload
    Locked<IconState> icon_state;
    std::atomic<bool> menu_requested{false};
    std::atomic<bool> menu_visible{false};
    std::atomic<bool> refresh_primed{false};
    // Set when the listings must be read again without the menu window opening: a host is about
    // to show its own menu, or the active mode changed. Taken by the refresh task.
    std::atomic<bool> relist_requested{false};
    // The last reported success (job id, session id) the saved jobs were listed for.
    Locked<std::optional<std::pair<std::string, std::string>>> listed_success;
    std::shared_ptr<Neighbours> neighbours;
};

// Registers the neighbours and fills the install_tray hook (install below); a stored session
// snapshot wakes the icon's status task.
void install_tray_hooks(App& app, Neighbours neighbours);
// The program's form: the default neighbours with the platform's icon installer.
void install_tray_hooks(App& app, IconInstaller install_icon);
// The four tray-menu commands.
void install_tray_commands(CommandTable& table);

// The setup step's install: the icon, the record and the two tasks. False when there is no tray
// host (said once on stderr); the program then runs without a tray.
base::Expected<bool, std::string> install(App& app);

// The tray's view of the session, from what the shell holds.
struct SessionFacts {
    bool shell = false;
    bool active = false;   // the recorder captures
    bool pending = false;  // a shortcut start is pending
    std::optional<std::string> snapshot;  // the page's latest report, JSON
    std::optional<std::string> acknowledged_session;  // the session the overlay panel dismissed
    std::function<bool(std::string_view session_id)> paste_sent;
};
struct SessionStatus {
    TrayStatus status = TrayStatus::starting;
    bool audio_saved = false;
    bool operator==(const SessionStatus&) const = default;
};
SessionStatus session_status_from(const SessionFacts& facts);
SessionFacts session_facts(App& app, const RecorderFacts& recorder);
// Asks the recorder (bounded) and reads the shell's session fields.
rt::Task<SessionStatus> session_status(App& app);
rt::Task<RecorderFacts> recorder_facts(App& app);

// The snapshot's state is "capturing" or "requesting".
bool session_is_active(const std::optional<std::string>& snapshot);

// Main thread: draws the icon and sets the tooltip when the state or the size changed.
void apply_icon_state(App& app, TrayIconState state);
std::uint32_t icon_size(App& app);
void notify_status_changed(App& app);
void set_recording(App& app, bool recording);
void show_transient_tooltip(App& app, std::string text);
// A message box that does not wait; callable from any thread.
void show_message_dialog(App& app, std::string title, std::string message);
// Main thread: clears menu_visible and hides "tray-menu".
void hide_menu(App& app);

// Main thread: the menu anchor of a right-button press, and menu_requested.
void record_anchor(App& app, double x, double y);
// Publishes the menu payload for `state` (from the refresh task; window work is posted).
void show_menu(App& app, const TrayMenuState& state);
// The payload itself, for the page.
nlohmann::json menu_payload(App& app, const TrayMenuState& state);

// The menu rows as entries of a host-drawn menu: a row's detail follows its label after " · ",
// notes and headings are entries that cannot be chosen, checks and switches are check entries.
std::vector<platform::tray::MenuEntry> host_menu_entries(const std::vector<TrayRow>& rows);
// Hands the icon the host-drawn menu of `state` (from the refresh task; the icon work is posted).
void publish_host_menu(App& app, const TrayMenuState& state);

// The refresh: one pass builds a new snapshot from the previous one.
rt::Task<TrayMenuState> refresh(App& app, std::optional<TrayMenuState> previous, bool menu_requested);
rt::Task<void> refresh_loop(App& app, std::shared_ptr<Tray> tray);
rt::Task<void> status_update_task(App& app, std::shared_ptr<Tray> tray);

// The Mode rows of the saved modes, in stored order; `ready[i]` says whether profile i can run
// (a missing flag counts as ready).
std::vector<TrayModeChoice> mode_choices(const cleanup::modes::ModeSettings& settings, const std::vector<bool>& ready);
// The tray's mode choice: nothing written when `mode_id` is active already, else the settings
// saved with `mode_id` active under the revision they were read at. The store's sentence on failure.
rt::Task<base::Expected<void, std::string>> choose_active_mode(App& app, std::string mode_id);

// The newest finished dictation among `jobs` (oldest first), or none.
std::optional<LastDictation> latest_dictation(const std::vector<jobs::Job>& jobs);

// The menu's item bodies, started by tray_menu_command and not awaited.
rt::Task<void> select_mode(App& app, std::string mode_id);
rt::Task<void> select_microphone_task(App& app, std::optional<std::string> device_id);
rt::Task<void> save_model_task(App& app, providers::ModelSelection selection);
rt::Task<void> save_language_task(App& app, std::string preset_id);

// Carries out one parsed command (main thread).
void run_command(App& app, const TrayCommand& command);

}  // namespace shell::tray
