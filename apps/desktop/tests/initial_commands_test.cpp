#include "shell/initial_commands.h"

#include "app_support.h"
#include "shell/tray/tray.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using testing::main_page;
using testing::overlay_page;
using testing::tray_page;

using platform::testing::file_content;

class InitialCommands : public ::testing::Test, protected testing::AppFixture {
protected:
    InitialCommands() {
        register_initial_commands(app.commands);
        fake.create_window({.label = "main"});
    }
};

TEST_F(InitialCommands, data_location_answers_the_root_to_the_main_page_only) {
    register_shell();
    const auto reply = invoke("main", main_page, "data_location");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, R"({"root":")" + root.path().string() + R"("})");
    EXPECT_EQ(invoke("overlay", overlay_page, "data_location").text, "Untrusted document.");
    EXPECT_EQ(invoke("tray-menu", tray_page, "data_location").text, "Untrusted document.");
}

TEST(PathText, replaces_invalid_utf8_with_the_replacement_character) {
    EXPECT_EQ(path_text("/data/caf\xC3\xA9"), "/data/caf\xC3\xA9");
    EXPECT_EQ(path_text("/data/\xFF\xC3"), "/data/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(InitialCommands, the_tray_menu_gets_no_menu_before_one_is_published) {
    tray::install_tray_commands(app.commands);
    const auto reply = invoke("tray-menu", tray_page, "tray_menu_ready");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "null");
}

TEST_F(InitialCommands, probe_result_writes_the_sorted_checks_and_exits_with_their_outcome) {
    register_shell(true);
    const auto passed = invoke("main", main_page, "probe_result", R"({"result":{"b":true,"a":true}})");
    ASSERT_TRUE(passed.ok) << passed.text;
    EXPECT_EQ(file_content(root / "probe.json"), R"({"a":true,"b":true})");
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(InitialCommands, probe_result_with_a_failed_check_exits_1) {
    register_shell(true);
    ASSERT_TRUE(invoke("main", main_page, "probe_result", R"({"result":{"b":true,"a":false}})").ok);
    EXPECT_EQ(file_content(root / "probe.json"), R"({"a":false,"b":true})");
    EXPECT_EQ(fake.exit_code(), 1);
}

TEST_F(InitialCommands, an_empty_probe_result_passes) {
    register_shell(true);
    ASSERT_TRUE(invoke("main", main_page, "probe_result", R"({"result":{}})").ok);
    EXPECT_EQ(file_content(root / "probe.json"), "{}");
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(InitialCommands, probe_result_is_disabled_outside_probe_mode_and_beyond_16_checks) {
    register_shell(false);
    EXPECT_EQ(invoke("main", main_page, "probe_result", R"({"result":{"a":true}})").text, "Probe disabled.");
    EXPECT_FALSE(std::filesystem::exists(root / "probe.json"));
    EXPECT_FALSE(fake.exit_code());
}

TEST_F(InitialCommands, seventeen_probe_checks_are_refused_and_nothing_is_written) {
    register_shell(true);
    std::string checks;
    for (int i = 0; i < 17; ++i) checks += (i ? "," : "") + std::string("\"c") + std::to_string(i) + "\":true";
    EXPECT_EQ(invoke("main", main_page, "probe_result", "{\"result\":{" + checks + "}}").text, "Probe disabled.");
    EXPECT_FALSE(std::filesystem::exists(root / "probe.json"));
    EXPECT_FALSE(fake.exit_code());
}

}  // namespace
}  // namespace shell
