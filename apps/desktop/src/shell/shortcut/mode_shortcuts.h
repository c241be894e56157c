#pragma once
// Mode shortcuts: a hotkey per mode profile that starts a dictation in that mode, checked against
// each other and against the recording and cancel shortcuts, registered with the global-shortcut
// facility with rollback, and the facility's one handler for every hotkey it reports.
#include "base/result.h"
#include "platform/global_shortcuts.h"
#include "shell/app.h"
#include "shell/shortcut/session.h"
#include "shell/state.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::mode_shortcuts {

inline constexpr std::string_view modifier_only_mode_message =
    "Mode shortcuts need modifiers and a letter, number or function key.";
inline constexpr std::string_view not_distinct_message =
    "Each mode shortcut must be different from other modes and the main recording/cancel shortcuts.";
inline constexpr std::string_view overlap_message =
    "A mode shortcut cannot start with the modifier-only recording/cancel shortcut. Choose different modifiers.";
inline constexpr std::string_view taken_message =
    "A mode shortcut is already used by another app. Previous settings are retained.";
inline constexpr std::string_view recording_taken_caption = "Recording shortcuts";
inline constexpr std::string_view recording_taken_message =
    "A recording shortcut is already in use. Change it in Settings; Record and Stop remain available.";

base::Expected<std::vector<ModeBinding>, std::string> collect_bindings(const std::vector<ModeShortcutSetting>& modes,
                                                                       const ShortcutPreferences& preferences);

// A binding whose modifiers hold every modifier of a modifier-only recording or cancel shortcut
// would complete that chord first.
base::Expected<void, std::string> check_modifier_only_overlap(const std::vector<ModeBinding>& bindings,
                                                              const ShortcutPreferences& preferences);

// Registers each wanted hotkey no current binding holds; on the first refusal, what this call
// registered is unregistered again.
base::Expected<std::vector<platform::shortcuts::Hotkey>, std::string> register_missing(
    platform::shortcuts::GlobalShortcuts& facility, const std::vector<ModeBinding>& current,
    const std::vector<ModeBinding>& wanted);

// The setup step's registration of the saved modes' shortcuts into `Shell::mode_shortcuts`.
base::Expected<void, std::string> register_saved(App& app, platform::shortcuts::GlobalShortcuts& facility,
                                                 const std::vector<ModeShortcutSetting>& modes);

inline constexpr std::string_view finish_recording_message = "Finish recording before changing mode shortcuts.";

// The save path of the modes: new hotkeys are registered before `save` runs, undone when it fails,
// and the ones no longer wanted go only after it succeeded. A change while a capture is active or
// a start is pending is refused; unchanged bindings never are.
base::Expected<void, std::string> replace(App& app, platform::shortcuts::GlobalShortcuts& facility,
                                          const std::vector<ModeShortcutSetting>& modes,
                                          const std::function<base::Expected<void, std::string>()>& save);

// The recording and cancel shortcuts that have a main key. Both texts are checked before either
// is registered; a refused registration shows the "Recording shortcuts" dialog and the next one
// is tried.
base::Expected<void, std::string> register_recording_shortcuts(App& app, platform::shortcuts::GlobalShortcuts& facility);

// Every press and release the facility reports: a mode's start or stop, else the recording or
// cancel shortcut's transition.
void on_global_shortcut(App& app, const platform::shortcuts::Hotkey& hotkey, bool pressed);

}  // namespace shell::mode_shortcuts
