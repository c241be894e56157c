#include "shell/dispatch.h"

#include "app_support.h"
#include "shell/initial_commands.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using testing::main_page;
using testing::overlay_page;
using testing::tray_page;

class Dispatch : public ::testing::Test, protected testing::AppFixture {
protected:
    Dispatch() {
        app.commands.add("window_command", "main", [](App&, const CommandCall& call) -> CommandResult {
            return "{\"args\":" + call.arguments_json + "}";
        });
        app.commands.add("legal_open", "main",
                         [](App&, const CommandCall&) -> CommandResult { return base::fail(std::string("Nope.")); });
        app.commands.add_task("capture_status", "main", [](App&, CommandCall call) -> rt::Task<CommandResult> {
            co_return "\"" + call.command + " on " + call.window_label + "\"";
        });
        app.commands.add_task("capture_list", "main", [](App&, CommandCall) -> rt::Task<CommandResult> {
            throw std::runtime_error("broken");
            co_return std::string("null");
        });
        app.commands.add("tray_menu_dismiss", "tray-menu", [](App&, const CommandCall&) -> CommandResult {
            return std::string("null");
        });
    }
};

TEST_F(Dispatch, admits_each_window_only_its_own_commands_on_its_own_page) {
    struct Case {
        const char* label;
        const char* page;
        const char* command;
        bool admitted;
    };
    const Case cases[] = {
        {"main", main_page, "window_command", true},
        {"main", "sorvane://localhost/", "window_command", true},
        {"main", "sorvane://localhost", "window_command", true},
        {"main", overlay_page, "window_command", false},
        {"main", "https://evil.example/index.html", "window_command", false},
        {"main", "sorvane://localhost:9/index.html", "window_command", false},
        {"main", main_page, "tray_menu_dismiss", false},
        {"main", main_page, "not_in_table", false},
        {"overlay", overlay_page, "overlay_action", true},
        {"overlay", overlay_page, "window_command", false},
        {"overlay", main_page, "overlay_action", false},
        {"tray-menu", tray_page, "tray_menu_ready", true},
        {"tray-menu", tray_page, "tray_menu_measured", true},
        {"tray-menu", tray_page, "tray_menu_command", true},
        {"tray-menu", tray_page, "tray_menu_dismiss", true},
        {"tray-menu", tray_page, "window_command", false},
        {"tray-menu", tray_page, "overlay_action", false},
        {"tray-menu", main_page, "tray_menu_dismiss", false},
        {"settings", main_page, "window_command", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authorize_setup_page(c.label, c.page, c.command), c.admitted)
            << c.label << " " << c.page << " " << c.command;
}

TEST_F(Dispatch, answers_a_refused_call_with_untrusted_document_whatever_the_command) {
    for (const char* command : {"window_command", "capture_status", "no_such_command"}) {
        const auto reply = invoke("overlay", overlay_page, command);
        EXPECT_TRUE(reply.settled);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, "Untrusted document.") << command;
    }
    const auto navigated_away = invoke("main", "sorvane://localhost/desktop-tray.html", "window_command");
    EXPECT_EQ(navigated_away.text, "Untrusted document.");
}

TEST_F(Dispatch, runs_sync_and_task_commands_and_passes_their_answers_on) {
    const auto sync = invoke("main", main_page, "window_command", R"({"a":1})");
    EXPECT_TRUE(sync.ok);
    EXPECT_EQ(sync.text, R"({"args":{"a":1}})");
    const auto refused = invoke("main", main_page, "legal_open");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Nope.");
    const auto task = invoke("main", main_page, "capture_status");
    EXPECT_TRUE(task.ok);
    EXPECT_EQ(task.text, R"("capture_status on main")");
    const auto thrown = invoke("main", main_page, "capture_list");
    EXPECT_TRUE(thrown.settled);
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.text, "The command failed.");
}

TEST_F(Dispatch, a_tray_command_admitted_but_not_yet_in_the_table_is_unknown) {
    const auto reply = invoke("tray-menu", tray_page, "tray_menu_command", R"({"id":"x"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Unknown command.");
}

TEST_F(Dispatch, built_in_commands_follow_the_capability) {
    fake.create_window({.label = "overlay", .url = overlay_page});
    EXPECT_TRUE(invoke("overlay", overlay_page, "plugin:event|listen").ok);
    EXPECT_TRUE(invoke("overlay", overlay_page, "plugin:window|start_dragging").ok);
    EXPECT_EQ(fake.window("overlay")->calls, std::vector<std::string>{"begin_drag"});
    for (const char* command : {"plugin:event|emit", "plugin:window|hide", "plugin:window|set_position",
                                "plugin:dialog|message", "plugin:updater|check", "plugin:window"}) {
        const auto reply = invoke("overlay", overlay_page, command);
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_EQ(reply.text, "Command not allowed.") << command;
    }
    EXPECT_FALSE(invoke("overlay", "https://evil.example/", "plugin:event|listen").ok);
    EXPECT_FALSE(invoke("settings", main_page, "plugin:event|listen").ok);
}

TEST_F(Dispatch, a_command_name_given_twice_is_a_program_error) {
    EXPECT_DEATH(app.commands.add("window_command", "main", [](App&, const CommandCall&) -> CommandResult { return {}; }), "");
}

TEST(CommandGuard, checks_the_callers_label_and_page) {
    EXPECT_TRUE(authorize_command({"x", "main", main_page, "{}"}, "main"));
    EXPECT_FALSE(authorize_command({"x", "overlay", overlay_page, "{}"}, "main"));
    EXPECT_FALSE(authorize_command({"x", "main", overlay_page, "{}"}, "main"));
    EXPECT_EQ(authorize_command({"x", "tray-menu", main_page, "{}"}, "tray-menu").error(), "Untrusted document.");
}

}  // namespace
}  // namespace shell
