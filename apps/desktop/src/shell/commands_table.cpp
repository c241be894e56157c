// The table of every command: window, how it runs, the states it needs and its payload arguments in
// the order they are extracted. Argument conversions are the codec's readers from a parsed value, so
// their refusals carry the codec's wording ("invalid type: null, expected a boolean").
#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "cleanup/modes/records.h"
#include "jobs/records.h"
#include "json_records/value_tree.h"
#include "shell/commands.h"
#include "shell/panel/records.h"
#include "shell/preferences/preferences.h"
#include "shell/system.h"

namespace shell::commands {
namespace {

template <class T>
base::Expected<std::any, std::string> convert(const nlohmann::json& value) {
    auto read = json_records::read_value<T>(value);
    if (!read) return base::fail(std::move(read.error().message));
    return std::any(std::move(*read));
}


using Text = std::string;
using Uuid = base::Uuid;
using Json = nlohmann::json;
using JsonObject = std::map<std::string, nlohmann::json>;
using Categories = std::vector<Category>;
using Choices = std::map<base::Uuid, Choice>;

template <class T>
constexpr ArgDef arg(std::string_view key) {
    return {key, true, &convert<T>};
}
template <class T>
constexpr ArgDef opt(std::string_view key) {
    return {key, false, &convert<T>};
}

// ---- payload arguments ------------------------------------------------------------------------

constexpr ArgDef modes_save_args[] = {arg<cleanup::modes::ModeSettings>("settings")};
constexpr ArgDef select_microphone_args[] = {opt<Text>("deviceId")};
constexpr ArgDef microphone_prefer_built_in_args[] = {arg<bool>("enabled")};
constexpr ArgDef storage_limit_set_args[] = {arg<std::uint64_t>("gigabytes")};
constexpr ArgDef storage_preview_args[] = {opt<std::uint64_t>("beforeMs"), arg<bool>("history")};
constexpr ArgDef storage_clear_args[] = {arg<Uuid>("previewId")};
constexpr ArgDef system_settings_save_args[] = {arg<system::Settings>("settings"), opt<Text>("changed")};
constexpr ArgDef onboarding_save_args[] = {arg<bool>("completed")};
// `jobId` names a job in both delivery commands, so both insist on a UUID.
constexpr ArgDef deliver_transcript_args[] = {arg<Text>("sessionId"), arg<Text>("jobId"), arg<Text>("text")};
constexpr ArgDef prepare_delivery_args[] = {arg<Uuid>("jobId")};
constexpr ArgDef session_refused_args[] = {arg<Text>("sessionId"), opt<Text>("code")};
constexpr ArgDef session_waiting_args[] = {arg<std::uint32_t>("count")};
constexpr ArgDef shortcut_capture_args[] = {arg<bool>("active")};
constexpr ArgDef capture_start_args[] = {arg<Uuid>("id"), arg<Text>("language")};
constexpr ArgDef id_args[] = {arg<Uuid>("id")};
constexpr ArgDef capture_preview_args[] = {arg<Uuid>("id"), arg<jobs::TranscriptionOptions>("options")};
constexpr ArgDef dictation_probe_receipt_args[] = {opt<double>("elapsedMs"), opt<double>("visibleMs")};
constexpr ArgDef dictation_probe_command_args[] = {arg<Text>("action")};
constexpr ArgDef capture_stop_args[] = {opt<bool>("transcribe")};
constexpr ArgDef session_event_args[] = {arg<Json>("message")};
constexpr ArgDef preferences_save_args[] = {arg<preferences::Preferences>("preferences")};
constexpr ArgDef preferences_theme_args[] = {arg<preferences::OverlayTheme>("theme")};
constexpr ArgDef import_model_args[] = {arg<Text>("model")};
constexpr ArgDef probe_result_args[] = {arg<JsonObject>("result")};
constexpr ArgDef window_command_args[] = {arg<Text>("command")};
constexpr ArgDef provider_args[] = {arg<Text>("provider")};
constexpr ArgDef legal_open_args[] = {arg<Text>("kind")};
constexpr ArgDef notice_text_args[] = {arg<Text>("path")};
constexpr ArgDef attempt_args[] = {arg<Uuid>("attemptId")};
constexpr ArgDef account_sign_out_args[] = {opt<LocalCopyChoice>("localCopy")};
constexpr ArgDef account_switch_args[] = {arg<Uuid>("attemptId"), opt<LocalCopyChoice>("localCopy")};
constexpr ArgDef account_sensitive_args[] = {arg<Uuid>("attemptId"), arg<Json>("action"),
                                              opt<LocalCopyChoice>("localCopy")};
constexpr ArgDef portable_import_preview_args[] = {arg<Categories>("categories"), arg<SyncMode>("mode")};
constexpr ArgDef import_choices_args[] = {arg<Uuid>("importId"), arg<Choices>("choices")};
constexpr ArgDef portable_import_discard_args[] = {arg<Uuid>("importId")};
constexpr ArgDef portable_rollback_args[] = {arg<Uuid>("importId"), arg<Uuid>("rollbackSnapshotId"),
                                              arg<std::uint64_t>("expectedLocalRevision")};
constexpr ArgDef portable_theme_args[] = {arg<Text>("id"), arg<Text>("kind")};
constexpr ArgDef sync_preview_args[] = {arg<Categories>("categories"), arg<Disposition>("disposition")};
constexpr ArgDef sync_control_args[] = {arg<Text>("action")};
constexpr ArgDef sync_turn_off_args[] = {arg<Category>("category")};
constexpr ArgDef sync_resolve_args[] = {arg<Uuid>("id"), arg<Choice>("choice")};
constexpr ArgDef transcript_preview_args[] = {arg<HistoryMode>("mode")};
constexpr ArgDef transcript_confirm_args[] = {arg<Uuid>("id"), arg<Text>("trust")};
constexpr ArgDef transcript_page_args[] = {opt<Uuid>("after"), arg<bool>("restore")};
constexpr ArgDef transcript_edit_args[] = {arg<Uuid>("parent"), arg<Text>("text")};
constexpr ArgDef tray_menu_measured_args[] = {arg<double>("width"), arg<double>("height")};
constexpr ArgDef tray_menu_command_args[] = {arg<Text>("id")};
constexpr ArgDef overlay_action_args[] = {arg<Text>("action"), opt<Text>("epoch"), opt<std::uint64_t>("revision"),
                                           opt<std::uint64_t>("nonce"), opt<panel::PanelShown>("shown")};

// Free-form page input is bounded before it is read.
constexpr std::size_t session_event_limit = 64 * 1024;
constexpr std::size_t probe_result_limit = 4 * 1024;

constexpr std::uint8_t shell_state = needs_shell;
constexpr std::uint8_t account = needs_account;
constexpr std::uint8_t portable = needs_portable;
constexpr std::uint8_t portable_account = needs_portable | needs_account;

constexpr Runs wrapper = Runs::wrapper;
constexpr Runs direct = Runs::direct;
constexpr Runs task = Runs::task;

const CommandDef table[] = {
    // Synchronous with wrappers of their own.
    {"data_location", "main", wrapper, shell_state, {}},
    {"dictation_probe_command", "main", wrapper, shell_state, dictation_probe_command_args},
    {"history_resume", "main", wrapper, shell_state, {}},
    {"open_data_folder", "main", wrapper, shell_state, {}},
    {"preferences_get", "main", wrapper, shell_state, {}},
    {"preferences_theme", "main", wrapper, shell_state, preferences_theme_args},
    // Writes probe.json: on the runtime, so that the main loop never waits on the disk.
    {"probe_result", "main", task, shell_state, probe_result_args, probe_result_limit},
    {"request_quit_command", "main", wrapper, needs_nothing, {}},
    {"session_event", "main", wrapper, shell_state, session_event_args, session_event_limit},
    {"session_refused", "main", wrapper, shell_state, session_refused_args},
    {"session_waiting", "main", wrapper, shell_state, session_waiting_args},
    {"shortcut_capture", "main", wrapper, shell_state, shortcut_capture_args},
    {"updates_cancel", "main", wrapper, needs_nothing, {}},
    {"window_command", "main", wrapper, needs_nothing, window_command_args},
    {"window_state", "main", wrapper, needs_nothing, {}},
    {"overlay_action", "overlay", wrapper, needs_nothing, overlay_action_args},
    {"tray_menu_command", "tray-menu", wrapper, needs_nothing, tray_menu_command_args},
    {"tray_menu_dismiss", "tray-menu", wrapper, needs_nothing, {}},
    {"tray_menu_measured", "tray-menu", wrapper, needs_nothing, tray_menu_measured_args},
    {"tray_menu_ready", "tray-menu", wrapper, needs_nothing, {}},
    // Synchronous, carried out by the table.
    {"accessibility_status", "main", direct, needs_nothing, {}},
    {"accessibility_open", "main", direct, needs_nothing, {}},
    {"updates_status", "main", direct, needs_nothing, {}},
    {"dictation_probe_receipt", "main", direct, shell_state, dictation_probe_receipt_args},
    // Capture, microphones and local models.
    {"capture_start", "main", task, shell_state, capture_start_args},
    {"capture_stop", "main", task, shell_state, capture_stop_args},
    {"capture_status", "main", task, shell_state, {}},
    {"capture_get", "main", task, shell_state, id_args},
    {"capture_list", "main", task, shell_state, {}},
    {"capture_import", "main", task, shell_state, id_args},
    {"capture_delete", "main", task, shell_state, id_args},
    {"capture_preview_start", "main", task, needs_nothing, capture_preview_args},
    {"saved_attempts", "main", task, needs_nothing, {}},
    {"list_microphones", "main", task, shell_state, {}},
    {"select_microphone", "main", task, shell_state, select_microphone_args},
    {"microphone_prefer_built_in", "main", task, shell_state, microphone_prefer_built_in_args},
    {"import_model", "main", task, needs_nothing, import_model_args},
    // Delivery and previews.
    {"deliver_transcript", "main", task, needs_nothing, deliver_transcript_args},
    {"prepare_delivery", "main", task, needs_nothing, prepare_delivery_args},
    {"capture_preview", "main", task, shell_state, capture_preview_args},
    // History deletion.
    {"history_delete", "main", task, shell_state | portable, {}},
    // Registers shortcuts and writes the preferences file.
    {"preferences_save", "main", task, shell_state, preferences_save_args},
    // Modes, keys and storage controls.
    {"modes_save", "main", task, needs_nothing, modes_save_args},
    {"credential_prompt", "main", task, shell_state, provider_args},
    {"credential_remove", "main", task, shell_state, provider_args},
    {"storage_status", "main", task, shell_state, {}},
    {"storage_budget", "main", task, needs_nothing, {}},
    {"storage_limit", "main", task, needs_nothing, {}},
    {"storage_limit_set", "main", task, needs_nothing, storage_limit_set_args},
    {"storage_preview", "main", task, shell_state, storage_preview_args},
    {"storage_clear", "main", task, shell_state | portable, storage_clear_args},
    // System settings, the setup guide and the licence notices: files and openers.
    {"system_settings_get", "main", task, shell_state, {}},
    {"system_settings_save", "main", task, shell_state, system_settings_save_args},
    {"onboarding_get", "main", task, shell_state, {}},
    {"onboarding_save", "main", task, shell_state, onboarding_save_args},
    {"notices_index", "main", task, needs_nothing, {}},
    {"notice_text", "main", task, needs_nothing, notice_text_args},
    {"notices_folder", "main", task, needs_nothing, {}},
    {"legal_open", "main", task, needs_nothing, legal_open_args},
    // Account.
    {"account_snapshot", "main", task, account, {}},
    {"account_sign_in", "main", task, account, attempt_args},
    {"account_reauthenticate", "main", task, account, attempt_args},
    {"account_cancel_sign_in", "main", task, account, attempt_args},
    {"account_sign_out", "main", task, account, account_sign_out_args},
    {"account_switch", "main", task, account, account_switch_args},
    {"account_local_copy", "main", task, account, {}},
    {"account_tasks", "main", task, account, {}},
    {"account_sensitive", "main", task, account, account_sensitive_args},
    // Portable transfer, sync and transcript history.
    {"portable_status", "main", task, portable_account, {}},
    {"portable_export", "main", task, portable, {}},
    {"portable_import_preview", "main", task, portable, portable_import_preview_args},
    {"portable_import_apply", "main", task, portable, import_choices_args},
    {"portable_import_discard", "main", task, portable, portable_import_discard_args},
    {"portable_rollback", "main", task, portable, portable_rollback_args},
    {"portable_theme", "main", task, portable, portable_theme_args},
    {"sync_preview", "main", task, portable_account, sync_preview_args},
    {"sync_confirm", "main", task, portable_account, import_choices_args},
    {"sync_control", "main", task, portable_account, sync_control_args},
    {"sync_turn_off", "main", task, portable_account, sync_turn_off_args},
    {"sync_resolve", "main", task, portable_account, sync_resolve_args},
    {"transcript_status", "main", task, portable_account, {}},
    {"transcript_preview", "main", task, portable_account, transcript_preview_args},
    {"transcript_confirm", "main", task, portable_account, transcript_confirm_args},
    {"transcript_page", "main", task, portable_account, transcript_page_args},
    {"transcript_edit", "main", task, portable_account, transcript_edit_args},
    {"transcript_delete", "main", task, portable_account, id_args},
    {"transcript_turn_off", "main", task, portable_account, {}},
    // Updates.
    {"updates_check", "main", task, needs_nothing, {}},
    {"updates_download", "main", task, needs_nothing, {}},
    {"updates_install", "main", task, needs_nothing, {}},
    // Quit.
    {"quit_ready", "main", task, needs_nothing, {}},
};

static_assert(std::size(table) == command_count);

}  // namespace

std::span<const CommandDef> catalogue() { return table; }

const CommandDef* find_command(std::string_view name) {
    const auto* found =
        std::find_if(std::begin(table), std::end(table), [name](const CommandDef& def) { return def.name == name; });
    return found == std::end(table) ? nullptr : found;
}

bool admissible(std::string_view window_label, std::string_view command) {
    if (window_label != "main" && window_label != "overlay" && window_label != "tray-menu") return false;
    const auto* def = find_command(command);
    return def && def->label == window_label;
}

}  // namespace shell::commands
