#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app_support.h"
#include "shell/commands.h"
#include "shell/dispatch.h"

namespace shell {
namespace {

using commands::Runs;

// Every command name as the pages know them, by the window that may call it.
const std::vector<std::string> main_commands = {"accessibility_status",
                                                "accessibility_open",
                                                "modes_save",
                                                "updates_status",
                                                "updates_check",
                                                "updates_download",
                                                "updates_install",
                                                "updates_cancel",
                                                "list_microphones",
                                                "select_microphone",
                                                "microphone_prefer_built_in",
                                                "history_delete",
                                                "history_resume",
                                                "storage_status",
                                                "storage_budget",
                                                "storage_limit",
                                                "storage_limit_set",
                                                "storage_preview",
                                                "storage_clear",
                                                "system_settings_get",
                                                "system_settings_save",
                                                "onboarding_get",
                                                "onboarding_save",
                                                "deliver_transcript",
                                                "prepare_delivery",
                                                "session_refused",
                                                "session_waiting",
                                                "shortcut_capture",
                                                "capture_start",
                                                "capture_import",
                                                "capture_preview",
                                                "capture_preview_start",
                                                "dictation_probe_receipt",
                                                "dictation_probe_command",
                                                "capture_stop",
                                                "capture_status",
                                                "capture_get",
                                                "capture_list",
                                                "capture_delete",
                                                "saved_attempts",
                                                "session_event",
                                                "quit_ready",
                                                "preferences_get",
                                                "preferences_save",
                                                "preferences_theme",
                                                "import_model",
                                                "probe_result",
                                                "window_command",
                                                "window_state",
                                                "request_quit_command",
                                                "credential_prompt",
                                                "credential_remove",
                                                "data_location",
                                                "open_data_folder",
                                                "legal_open",
                                                "notices_index",
                                                "notice_text",
                                                "notices_folder",
                                                "account_snapshot",
                                                "account_sign_in",
                                                "account_reauthenticate",
                                                "account_cancel_sign_in",
                                                "account_sign_out",
                                                "account_switch",
                                                "account_local_copy",
                                                "account_tasks",
                                                "account_sensitive",
                                                "portable_status",
                                                "portable_export",
                                                "portable_import_preview",
                                                "portable_import_apply",
                                                "portable_import_discard",
                                                "portable_rollback",
                                                "portable_theme",
                                                "sync_preview",
                                                "sync_confirm",
                                                "sync_control",
                                                "sync_turn_off",
                                                "sync_resolve",
                                                "transcript_status",
                                                "transcript_preview",
                                                "transcript_confirm",
                                                "transcript_page",
                                                "transcript_edit",
                                                "transcript_delete",
                                                "transcript_turn_off"};
const std::vector<std::string> overlay_commands = {"overlay_action"};
const std::vector<std::string> tray_commands = {"tray_menu_ready", "tray_menu_command", "tray_menu_dismiss",
                                                "tray_menu_measured"};

struct Window {
    const char* label;
    const char* page;
    const std::vector<std::string>* commands;
};
const Window windows[] = {
    {"main", "sorvane://localhost/index.html", &main_commands},
    {"overlay", "sorvane://localhost/desktop-overlay.html", &overlay_commands},
    {"tray-menu", "sorvane://localhost/desktop-tray.html", &tray_commands},
};

std::string label_of(const std::string& command) {
    for (const auto& window : windows)
        if (std::count(window.commands->begin(), window.commands->end(), command)) return window.label;
    return "";
}

// Addresses a window may be on when it calls: its own page (also with a query and a fragment), a
// foreign origin, the trusted origin with another page or a port, a look-alike scheme and host.
std::vector<std::pair<std::string, bool>> addresses_for(const Window& window) {
    const std::string path = std::string(window.page).substr(std::string("sorvane://localhost").size());
    return {
        {window.page, true},
        {std::string(window.page) + "?x=1#top", true},
        {"https://evil.example" + path, false},
        {"http://localhost" + path, false},
        {"sorvane://localhost:8080" + path, false},
        {"sorvane://user@localhost" + path, false},
        {"sorvane://localhost" + path + "/", false},
        {"sorvane://localhost/elsewhere.html", false},
        {"", false},
    };
}

TEST(CommandTable, holds_the_91_commands_once_each_with_one_window) {
    std::set<std::string> names;
    for (const auto& def : commands::catalogue()) {
        EXPECT_TRUE(names.insert(std::string(def.name)).second) << def.name;
        EXPECT_EQ(def.label, label_of(std::string(def.name))) << def.name;
        EXPECT_EQ(commands::find_command(def.name), &def);
    }
    EXPECT_EQ(names.size(), 91u);
    EXPECT_EQ(main_commands.size(), 86u);
    for (const auto& window : windows)
        for (const auto& name : *window.commands) EXPECT_TRUE(names.count(name)) << name;
    for (const char* near_miss : {"Capture_start", "capture_start ", "capture", "", "plugin:event|listen"})
        EXPECT_EQ(commands::find_command(near_miss), nullptr) << near_miss;
}

TEST(CommandTable, runs_each_command_as_its_kind) {
    const std::set<std::string> direct = {"accessibility_status", "accessibility_open", "updates_status",
                                          "dictation_probe_receipt"};
    // probe_result, the system settings, the setup guide and the notices read or write files or
    // start openers, so they run on the runtime rather than on the main loop.
    const std::set<std::string> wrappers = {
        "data_location",      "dictation_probe_command", "history_resume",
        "open_data_folder",   "preferences_get", "preferences_theme", "request_quit_command",
        "session_event",      "session_refused", "session_waiting",         "shortcut_capture",  "updates_cancel",
        "window_command",     "window_state",    "overlay_action",          "tray_menu_command", "tray_menu_dismiss",
        "tray_menu_measured", "tray_menu_ready"};
    std::size_t tasks = 0;
    for (const auto& def : commands::catalogue()) {
        const std::string name(def.name);
        const Runs expected = direct.count(name) ? Runs::direct : wrappers.count(name) ? Runs::wrapper : Runs::task;
        EXPECT_EQ(def.runs, expected) << name;
        if (def.runs == Runs::task) ++tasks;
    }
    EXPECT_EQ(tasks, 68u);
}

class CommandAdmission : public ::testing::Test, protected testing::AppFixture {
protected:
    CommandAdmission() {
        // Bodies without effects, so that every admitted call can run.
        commands::register_unavailable_commands(app.commands);
    }
};

TEST_F(CommandAdmission, admission_and_guard_agree_for_every_command_window_and_address) {
    for (const auto& def : commands::catalogue()) {
        const std::string name(def.name);
        const std::string owner = label_of(name);
        for (const auto& window : windows) {
            for (const auto& [address, trusted] : addresses_for(window)) {
                const bool expected = window.label == owner && trusted;
                const std::string where = name + " from " + window.label + " on '" + address + "'";
                EXPECT_EQ(authorize_setup_page(window.label, address, name), expected) << where;
                EXPECT_EQ(bool(authorize_command({name, window.label, address, "{}"}, owner)), expected) << where;
                const auto reply = invoke(window.label, address, name);
                ASSERT_TRUE(reply.settled) << where;
                if (expected) {
                    EXPECT_NE(reply.text, "Untrusted document.") << where;
                } else {
                    EXPECT_FALSE(reply.ok) << where;
                    EXPECT_EQ(reply.text, "Untrusted document.") << where;
                }
            }
        }
        // A window the program does not have admits nothing, whatever page it shows.
        EXPECT_FALSE(authorize_setup_page("settings", "sorvane://localhost/index.html", name)) << name;
        EXPECT_EQ(invoke("settings", "sorvane://localhost/index.html", name).text, "Untrusted document.") << name;
    }
}

TEST_F(CommandAdmission, a_refused_call_never_reads_its_arguments) {
    // Broken arguments, but the wrong window: the refusal is admission's, not the argument error.
    const auto reply = invoke("tray-menu", "sorvane://localhost/desktop-tray.html", "capture_start", "not json");
    EXPECT_EQ(reply.text, "Untrusted document.");
}

TEST_F(CommandAdmission, a_command_whose_subsystem_is_missing_says_so_after_its_arguments) {
    register_shell();
    const auto page = "sorvane://localhost/index.html";
    EXPECT_EQ(invoke("main", page, "capture_start", R"({"id":"x","language":"en"})").text,
              "invalid args `id` for command `capture_start`: UUID parsing failed: invalid character: found `x` at 1");
    const auto unavailable =
        invoke("main", page, "capture_start", R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","language":"en"})");
    EXPECT_FALSE(unavailable.ok);
    EXPECT_EQ(unavailable.text, "`capture_start` is not available yet.");
    EXPECT_EQ(invoke("main", page, "updates_status").text, "`updates_status` is not available yet.");
}

TEST(CommandRegistration, a_body_outside_the_table_or_of_the_wrong_kind_is_a_program_error) {
    CommandTable table;
    auto sync = [](App&, const CommandCall&, const commands::Arguments&) -> CommandResult {
        return std::string("null");
    };
    EXPECT_DEATH(commands::add_sync(table, "no_such_command", sync), "");
    EXPECT_DEATH(commands::add_sync(table, "capture_start", sync), "");
}

}  // namespace
}  // namespace shell
