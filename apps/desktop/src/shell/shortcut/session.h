#pragma once
// The shell's half of the dictation session: every start, stop and cancel becomes a
// `tamble-command` for the main page (which owns the session), the recording and cancel shortcuts'
// presses and releases become those requests, and the hold-mode release waits for every key of the
// chord to be up. Every event reaches its window through the main loop.
#include "base/result.h"
#include "latency/trace.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace shell {

// The shortcut half of the desktop preferences; the preferences module answers it from the stored
// record (the defaults before it is installed).
struct ShortcutPreferences {
    std::string recording = "Ctrl+Shift+F9";
    std::string cancel = "Ctrl+Shift+F10";
    bool toggle = false;  // false: record while held
};

// A mode profile as its shortcut sees it.
struct ModeShortcutSetting {
    std::string id;
    std::optional<std::string> shortcut;
};

struct NoticeRequest {
    std::optional<std::string> session_id;
    std::string text;
    std::string detail;
    std::uint64_t hold_ms = 0;
    std::optional<std::string> tone;
};

inline constexpr std::string_view starting_notice_detail =
    "Velloran Sorvane is still starting. Press the shortcut again in a moment.";
inline constexpr std::string_view change_busy_notice_detail =
    "Velloran Sorvane is finishing a settings or history change. Press the shortcut again in a moment.";
inline constexpr std::string_view reloading_notice_detail =
    "Velloran Sorvane is reloading after clearing history. Press the shortcut again in a moment.";
inline constexpr std::uint64_t shortcut_notice_hold_ms = 2200;

// What the shortcut road uses of subsystems that come later, each replaceable (tests, and the
// preferences, mode, overlay and delivery work). Registered in the App's state; absent, defaults.
struct ShortcutServices {
    std::function<ShortcutPreferences()> preferences = [] { return ShortcutPreferences{}; };
    // The saved modes in stored order; empty: no mode shortcuts.
    std::function<std::vector<ModeShortcutSetting>()> mode_settings = [] { return std::vector<ModeShortcutSetting>{}; };
    // The saved modes read on the runtime; when set, setup registers their shortcuts from the main
    // loop once the read ends (a failed read registers none) in place of `mode_settings`.
    std::function<rt::Task<base::Expected<std::vector<ModeShortcutSetting>, std::string>>()> load_modes;
    // Empty: `tamble-notice` to the overlay, through the main loop.
    std::function<void(App&, const NoticeRequest&)> show_notice;
    // The window that has the focus becomes the session's delivery target.
    std::function<void(App&, const std::string& session_id)> remember_target;
    // Delivery's view of the session: the page reported it "capturing" or "canceled", or
    // "refused" its start (entries never marked capturing go).
    std::function<void(App&, const std::string& session_id, std::string_view state)> delivery_state;
    // After a stored snapshot: the overlay panel's visibility and the tray (their own work).
    std::function<void(App&, const std::string& snapshot_json)> after_snapshot;
    // Whether the recorder reports an active capture; a failed request counts as none. Empty: the
    // shell's capture access is asked.
    std::function<bool(App&)> capture_active;
    std::function<latency::Instant()> now = [] { return std::chrono::steady_clock::now(); };
    latency::TraceTable* trace = nullptr;  // nullptr: the process-wide table
    // The keys that are down, as the keyboard observer reads them; empty: none can be read. Set
    // when the observer starts, before any shortcut is registered.
    std::function<std::vector<std::uint32_t>()> keys_down;
    // Between two looks of the hold-mode release at the keys.
    std::function<void()> release_pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    // Runs a hold-mode release worker; empty: a detached thread.
    std::function<void(std::function<void()>)> spawn_release_worker;
    // Mode hotkeys whose press was handled and whose release has not arrived.
    Locked<std::vector<platform::shortcuts::Hotkey>> held_mode_shortcuts;
};

// The services registered for `app`, or the defaults registered on first use.
std::shared_ptr<ShortcutServices> shortcut_services(App& app);

// A notice on the overlay panel, through the registered notice service when there is one.
void show_notice(App& app, const NoticeRequest& notice);

using SessionPair = std::pair<std::string, std::string>;  // (epoch, session id)

// "capturing" and "requesting" are busy; anything else, a non-text or no state is not.
bool session_is_busy(std::string_view snapshot_json);

// The current pair when both are known and, with an expected pair, equal to it byte for byte.
std::optional<SessionPair> match_session(const std::optional<SessionPair>& expected,
                                         const std::optional<std::string>& epoch,
                                         const std::optional<std::string>& session_id);

// Every start, stop and cancel of the shell ends here. Only "start" uses `mode`; only the others
// use `expected`.
void handle_recording_shortcut(App& app, std::string action, std::optional<SessionPair> expected,
                               std::optional<std::string> mode);

// A press or release of the recording shortcut (cancel false) or the cancel shortcut.
void on_shortcut_transition(App& app, bool cancel, bool pressed);

namespace input {
// The hold-mode release: waits until no key of `recording` is down, then stops `started`.
void stop_after_release(App& app, std::string recording, SessionPair started);
}  // namespace input

// Emits `event` with `payload` to the window `label` from the main loop; `failed` runs there when
// the window does not exist (or at once without a shell).
void post_emit(App& app, std::string label, std::string event, std::string payload,
               std::function<void()> failed = {});

}  // namespace shell
