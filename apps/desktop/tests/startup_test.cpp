#include "shell/startup.h"

#include "base/digest.h"
#include "scoped_variable.h"
#include "scratch_dir.h"
#include "startup_log_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace shell {
namespace {

using platform::testing::file_content;
using platform::testing::put_file;
using platform::testing::ScratchDir;
using testing::ScopedVariable;

using testing::log_texts;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

TEST(StartupTimings, are_whole_milliseconds_capped_at_32_bits) {
    using namespace std::chrono;
    EXPECT_EQ(capped_ms(nanoseconds(1'999'999)), 1u);
    EXPECT_EQ(capped_ms(seconds(3) + nanoseconds(250'000'000)), 3250u);
    EXPECT_EQ(capped_ms(milliseconds(4'294'967'295LL)), 4'294'967'295u);
    EXPECT_EQ(capped_ms(milliseconds(4'294'967'296LL)), 4'294'967'295u);
    EXPECT_EQ(capped_ms(hours(24 * 365)), 4'294'967'295u);
}

TEST(StartupLaunchLine, names_the_flags_and_the_two_timings_in_order) {
    EXPECT_EQ(launch_line({true, false, true}, 12, 3),
              "launch hidden=true autostart=false probe=true shell_entry_to_root_protect_ms=12 root_protect_ms=3");
}

class SettleStart : public ::testing::Test {
protected:
    ScratchDir dir;
    ScratchDir exe;
    // The variables the start sets, put back afterwards.
    ScopedVariable data{"TAMBLE_DATA_DIR", std::nullopt};
    ScopedVariable state{"TAMBLE_STATE_DIR", std::nullopt};
    ScopedVariable models{"TAMBLE_MODELS_DIR", std::nullopt};
    ScopedVariable vocabulary{"TAMBLE_VOCABULARY_PATH", std::nullopt};
    ScopedVariable in_process{"TAMBLE_DESKTOP_IN_PROCESS", std::nullopt};
    ScopedVariable runtime{"TAMBLE_RUNTIME_DIR", std::nullopt};
    ScopedVariable ffmpeg{"TAMBLE_LOCAL_STT_FFMPEG", std::nullopt};
};

TEST_F(SettleStart, a_given_root_is_made_private_logged_and_handed_to_the_api_through_the_environment) {
    const auto root = dir / "given" / "root";
    CommandLine line{{false, true, false}, root};
    const auto settled = settle_start(line, std::chrono::steady_clock::now(), exe.path());
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->root, root);
    EXPECT_FALSE(settled->default_root);
    EXPECT_TRUE(std::filesystem::is_directory(root / "Data"));
    EXPECT_EQ(std::filesystem::status(root).permissions(), std::filesystem::perms::owner_all);

    const auto lines = log_texts(root);
    ASSERT_EQ(lines.size(), 2u) << file_content(root / "State" / "startup.log");
    EXPECT_TRUE(lines[0].starts_with("launch hidden=false autostart=true probe=false shell_entry_to_root_protect_ms="))
        << lines[0];
    EXPECT_NE(lines[0].find(" root_protect_ms="), std::string::npos);
    EXPECT_EQ(lines[1], "packaged runtime verified");

    EXPECT_EQ(env("TAMBLE_DATA_DIR"), (root / "Data").string());
    EXPECT_EQ(env("TAMBLE_STATE_DIR"), (root / "State").string());
    EXPECT_EQ(env("TAMBLE_MODELS_DIR"), (root / "Models").string());
    EXPECT_EQ(env("TAMBLE_VOCABULARY_PATH"), (root / "Data" / "vocabulary.json").string());
    EXPECT_EQ(env("TAMBLE_DESKTOP_IN_PROCESS"), "1");
    EXPECT_EQ(env("TAMBLE_RUNTIME_DIR"), (exe / "runtime/whisper").string());
    EXPECT_FALSE(std::filesystem::exists(root / "Models"));
}

TEST_F(SettleStart, the_default_root_logs_the_carry_over_after_the_launch_line) {
    ScopedVariable xdg("XDG_DATA_HOME", dir.path().string());
    std::filesystem::create_directory(dir / "KasbonTamble");
    const auto settled = settle_start(CommandLine{}, std::chrono::steady_clock::now(), exe.path());
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(settled->default_root);
    EXPECT_EQ(settled->root, dir / "com.velloran.sorvane");
    const auto lines = log_texts(settled->root);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("launch hidden=false autostart=false probe=false"));
    EXPECT_EQ(lines[1], "identity carry-over: Moved");
}

TEST_F(SettleStart, a_packaged_file_that_differs_stops_the_start_and_keeps_the_runtime_variables_unset) {
    std::filesystem::create_directories(exe / "runtime");
    put_file(exe / "runtime" / "x", "changed");
    put_file(exe / "runtime-manifest.json",
             R"([{"path":"runtime/x","bytes":7,"sha256":")" + base::sha256_bytes("original") + R"("}])");
    const auto settled = settle_start(CommandLine{{}, dir / "root"}, std::chrono::steady_clock::now(), exe.path());
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "A packaged runtime file is damaged. Repair the installation; saved data is retained.");
    EXPECT_EQ(env("TAMBLE_RUNTIME_DIR"), "<unset>");
    EXPECT_EQ(env("TAMBLE_DATA_DIR"), (dir / "root" / "Data").string());
}

TEST_F(SettleStart, a_root_through_a_link_cannot_be_protected) {
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    const auto settled = settle_start(CommandLine{{}, dir / "link" / "root"}, std::chrono::steady_clock::now(), exe.path());
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), cannot_protect_message);
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "root" / "State"));
}

TEST_F(SettleStart, without_any_user_data_folder_the_default_root_is_unavailable) {
    ScopedVariable xdg("XDG_DATA_HOME", std::nullopt);
    ScopedVariable home("HOME", std::nullopt);
    const auto settled = settle_start(CommandLine{}, std::chrono::steady_clock::now(), exe.path());
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "User data directory unavailable.");
}

class FailureReport : public ::testing::Test {
protected:
    ScratchDir dir;
    ScopedVariable xdg{"XDG_DATA_HOME", dir.path().string()};
    std::vector<std::string> shown;
    MessageBox box = [this](std::string_view caption, std::string_view text) {
        shown.push_back(std::string(caption) + "|" + std::string(text));
    };
};

TEST_F(FailureReport, a_probe_run_writes_startup_false_and_exits_2_without_a_message_box) {
    ScratchDir probe;
    const int code = report_start_failure({"--probe", probe.path().string()}, "Runtime manifest is invalid.", box);
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(file_content(probe / "probe.json"), R"({"startup":false})");
    // The probe's failure line goes to the default data root.
    EXPECT_EQ(log_texts(dir / "com.velloran.sorvane"), std::vector<std::string>{"failed: Runtime manifest is invalid."});
}

TEST_F(FailureReport, a_usage_failure_of_a_probe_without_its_directory_writes_no_file) {
    EXPECT_EQ(report_start_failure({"--probe"}, usage_message, box), 2);
    EXPECT_TRUE(shown.empty());
}

TEST_F(FailureReport, an_ordinary_start_shows_the_message_box_and_exits_0) {
    const auto root = dir / "given";
    const int code = report_start_failure({"--user-root", root.string(), "x"}, usage_message, box);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shown, std::vector<std::string>{"Velloran Sorvane|" + std::string(usage_message)});
    EXPECT_EQ(log_texts(root), std::vector<std::string>{"failed: " + std::string(usage_message)});
}

TEST_F(FailureReport, a_relative_root_logs_under_the_default_root_not_the_working_directory) {
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const int code = report_start_failure({"--user-root", "data"}, relative_root_message, box);
    std::filesystem::current_path(before);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    EXPECT_EQ(log_texts(dir / "com.velloran.sorvane"), std::vector<std::string>{"failed: User root must be absolute."});
}

TEST_F(FailureReport, without_a_user_data_folder_nothing_is_logged_but_the_box_is_shown) {
    ScopedVariable no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedVariable no_home("HOME", std::nullopt);
    EXPECT_EQ(report_start_failure({}, "User data directory unavailable.", box), 0);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "com.velloran.sorvane"));
}

}  // namespace
}  // namespace shell
