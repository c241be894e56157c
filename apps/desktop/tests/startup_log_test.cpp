#include "shell/startup_log.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace shell {
namespace {

using platform::testing::file_content;
using platform::testing::put_file;
using platform::testing::ScratchDir;

TEST(StartupLog, creates_the_state_folder_and_writes_time_space_text_line_feed) {
    ScratchDir dir;
    append_startup_log_at(dir.path(), "setup complete", 1'700'000'000'123);
    append_startup_log_at(dir.path(), "second", 0);
    EXPECT_EQ(file_content(dir / "State" / "startup.log"), "1700000000123 setup complete\n0 second\n");
}

TEST(StartupLog, stamps_lines_with_the_wall_clock) {
    ScratchDir dir;
    append_startup_log(dir.path(), "data lease acquired");
    const auto text = file_content(dir / "State" / "startup.log");
    ASSERT_GT(text.size(), 14u);
    EXPECT_EQ(text.substr(13), " data lease acquired\n") << text;
}

TEST(StartupLog, appends_up_to_the_cap_and_starts_a_new_file_past_it) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "State");
    const auto log = dir / "State" / "startup.log";
    put_file(log, std::string(startup_log_cap_bytes, 'x'));
    append_startup_log_at(dir.path(), "kept", 5);
    EXPECT_EQ(file_content(log).size(), startup_log_cap_bytes + 7);

    put_file(log, std::string(startup_log_cap_bytes + 1, 'x'));
    append_startup_log_at(dir.path(), "fresh", 6);
    EXPECT_EQ(file_content(log), "6 fresh\n");
}

TEST(StartupLog, writes_a_text_with_a_line_feed_unchanged) {
    ScratchDir dir;
    append_startup_log_at(dir.path(), "failed: a\nb", 1);
    EXPECT_EQ(file_content(dir / "State" / "startup.log"), "1 failed: a\nb\n");
}

TEST(StartupLog, loses_the_line_silently_when_the_file_cannot_be_opened) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "State" / "startup.log");
    append_startup_log_at(dir.path(), "lost", 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "State" / "startup.log"));
    // Nor when State cannot be made: a file stands at its name.
    ScratchDir other;
    put_file(other / "State", "");
    append_startup_log_at(other.path(), "lost", 1);
    EXPECT_EQ(file_content(other / "State"), "");
}

TEST(StartupLog, never_follows_a_link_planted_at_its_name) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "State");
    put_file(dir / "elsewhere", "untouched");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "State" / "startup.log");
    append_startup_log_at(dir.path(), "line", 1);
    EXPECT_EQ(file_content(dir / "elsewhere"), "untouched");
}

}  // namespace
}  // namespace shell
