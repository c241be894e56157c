#pragma once
// import_model: the user installs a local model's weights from a file already on the machine. The
// main page names a catalogue model, the system file dialog picks the file, and the model's
// manager copies, verifies and registers it. Refused while a microphone capture runs, both before
// the dialog opens and after it closed. A speech model goes to the speech engine's manager, any
// other id to the local text models' manager; an id in neither catalogue is "Unknown model.".
#include "api_error.h"
#include "desktop_settings/state.h"
#include "runtime/task.h"
#include "shell/app.h"

#include <functional>
#include <memory>
#include <string_view>

namespace cleanup::local_text {
struct LocalTextState;
}

namespace shell::models {

inline constexpr std::string_view finish_recording_message = "Finish recording before importing model files.";
inline constexpr std::string_view model_setup_unavailable_message = "Model setup unavailable.";
inline constexpr std::string_view unknown_model_message = "Unknown model.";
inline constexpr std::string_view select_local_file_message = "Select a local weights file.";

// The dialog's one filter.
inline constexpr std::string_view weights_filter_name = "Model weights";

// Where the command finds the settings state (its resolved paths hold the speech manager) and the
// local text-model state (its manager holds the text models). Without a registered one it uses the
// process-wide state; tests register their own.
struct ModelServices {
    std::function<rt::Task<api::Result<desktop_settings::StateHandle>>()> settings_state;
    std::function<rt::Task<api::Result<std::shared_ptr<cleanup::local_text::LocalTextState>>>()> text_state;
};

void register_model_commands(CommandTable& table);

}  // namespace shell::models
