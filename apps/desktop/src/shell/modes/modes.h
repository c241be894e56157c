#pragma once
// The desktop's side of the mode store: the saved modes read for the mode shortcuts at setup, and
// the `modes_save` command, which saves the modes and keeps their shortcuts registered in step.
#include "api_error.h"
#include "cleanup/modes/records.h"
#include "cleanup/modes/routes.h"
#include "platform/global_shortcuts.h"
#include "runtime/task.h"
#include "shell/app.h"
#include "shell/shortcut/session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// The process-wide mode store's settings, opening the job runtime and the mode store on first use
// (the store's sweep included).
rt::Task<api::Result<cleanup::modes::ModeSettings>> load_mode_settings();

namespace modes {

// What the mode commands use of other subsystems; each replaceable in tests.
struct ModeServices {
    // The mode store; empty: the process-wide one.
    std::function<rt::Task<api::Result<cleanup::modes::routes::StoreHandle>>()> store;
    // Blocking. The global-shortcut facility.
    std::function<base::Expected<platform::shortcuts::GlobalShortcuts*, std::string>(App&)> shortcuts;
};

// Registers the services in the App's state.
void install_mode_services(App& app, ModeServices services);
std::shared_ptr<ModeServices> mode_services(App& app);
// The mode services' store, else the process-wide one.
rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> store_of(App& app);

// The capture's early draft steps on the mode store: the release when a capture stops for
// transcription, the discard when it is dropped or deleted, and the live preview's text offered to
// the draft. Each runs on the runtime and waits for nothing but the draft table's asynchronous
// lock; while the store cannot be had, the step is skipped.
void install_draft_hooks(App& app);

// The profiles as their shortcuts see them, in profile order.
std::vector<ModeShortcutSetting> shortcut_settings(const cleanup::modes::ModeSettings& settings);

// The setup step's mode shortcuts: `load` runs on the runtime and the shortcuts are registered
// from the main loop when it ends; a failed load registers none and says nothing. A refused
// registration shows its text in the "Mode shortcuts" dialog.
using ModeLoad = std::function<rt::Task<base::Expected<std::vector<ModeShortcutSetting>, std::string>>()>;
using FacilityGetter = std::function<base::Expected<platform::shortcuts::GlobalShortcuts*, std::string>(App&)>;
void start_mode_shortcuts(App& app, ModeLoad load, FacilityGetter facility);
// load_mode_settings as a ModeLoad.
rt::Task<base::Expected<std::vector<ModeShortcutSetting>, std::string>> load_saved_mode_shortcuts();

// modes_save.
void register_mode_commands(CommandTable& table);

}  // namespace modes
}  // namespace shell
