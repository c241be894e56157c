#include "platform/autostart.h"

#include "scratch_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::autostart::LoginCommand;
using platform::testing::ScratchDir;

std::string autostart_slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void autostart_plant(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Runs a program with arguments, no shell; its exit code, or -1.
int autostart_run(std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(AutostartExec, quotes_every_word_and_escapes_what_the_entry_rules_name) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // after `Exec=`, program "/opt/p"
    };
    const Case cases[] = {
        {{}, R"("/opt/p")"},
        {{"--autostart"}, R"("/opt/p" "--autostart")"},
        {{"a & b"}, R"("/opt/p" "a & b")"},
        {{"say \"hi\""}, R"("/opt/p" "say \\"hi\\"")"},
        {{"$HOME"}, R"("/opt/p" "\\$HOME")"},
        {{"100%"}, R"("/opt/p" "100%%")"},
        {{"a\\b"}, R"("/opt/p" "a\\\\b")"},
        {{"`id`"}, R"("/opt/p" "\\`id\\`")"},
        {{"it's ~ <x> | ; # * ?"}, R"("/opt/p" "it's ~ <x> | ; # * ?")"},
        {{"caf\xC3\xA9"}, "\"/opt/p\" \"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        const auto value = platform::autostart::exec_value({"/opt/p", c.args});
        ASSERT_TRUE(value) << c.expected;
        EXPECT_EQ(*value, c.expected);
    }
}

TEST(AutostartExec, refuses_control_characters_and_broken_utf8) {
    for (const std::string& bad : {std::string("a\nb"), std::string("a\tb"), std::string("a\rb"), std::string("\x7f"),
                                  std::string("\xC2\x85"), std::string("\xFF"), std::string("\xC3"),
                                  std::string("\xE0\x80\x80"), std::string(1, '\0')}) {
        EXPECT_FALSE(platform::autostart::exec_value({"/opt/p", {"--user-root", bad}})) << bad;
        EXPECT_FALSE(platform::autostart::exec_value({"/opt/" + bad, {}})) << bad;
    }
}

class AutostartFolder : public ::testing::Test {
protected:
    ScratchDir scratch{"sorvane-autostart"};
    std::filesystem::path folder = scratch / "config" / "autostart";
    std::unique_ptr<platform::autostart::Autostart> entries = platform::autostart::xdg_autostart_in(folder);
};

TEST_F(AutostartFolder, present_means_a_regular_file_that_is_not_hidden) {
    struct Case {
        std::string_view content;
        bool present;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
        {"", true},
    };
    for (const auto& c : cases) {
        autostart_plant(folder / "x.desktop", c.content);
        EXPECT_EQ(entries->present("x.desktop"), c.present) << c.content;
    }
    EXPECT_FALSE(entries->present("absent.desktop"));
    std::filesystem::create_directories(folder / "dir.desktop");
    EXPECT_FALSE(entries->present("dir.desktop"));
    std::filesystem::create_symlink(folder / "x.desktop", folder / "link.desktop");
    EXPECT_FALSE(entries->present("link.desktop"));
}

TEST_F(AutostartFolder, install_writes_the_whole_entry_in_one_step_and_remove_takes_it_away) {
    const LoginCommand command{"/usr/bin/velloran-sorvane", {"--autostart"}};
    ASSERT_TRUE(entries->install("com.velloran.sorvane.desktop", command));
    EXPECT_TRUE(entries->present("com.velloran.sorvane.desktop"));
    const auto content = autostart_slurp(folder / "com.velloran.sorvane.desktop");
    EXPECT_NE(content.find("\nExec=\"/usr/bin/velloran-sorvane\" \"--autostart\"\n"), std::string::npos) << content;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"com.velloran.sorvane.desktop"});

    ASSERT_TRUE(entries->remove("com.velloran.sorvane.desktop"));
    EXPECT_FALSE(entries->present("com.velloran.sorvane.desktop"));
    EXPECT_TRUE(entries->remove("com.velloran.sorvane.desktop")) << "removing what is gone is success";
}

TEST_F(AutostartFolder, a_command_with_a_control_character_writes_nothing) {
    const auto refused = entries->install("x.desktop", {"/opt/p", {"--user-root", "/a\nExec=/bin/evil"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(folder / "x.desktop"));
}

TEST_F(AutostartFolder, a_failed_replacement_fails_and_leaves_no_temporary) {
    // A folder in the entry's place cannot be replaced by the rename, whatever the rights.
    autostart_plant(folder / "x.desktop" / "inside", "kept");
    EXPECT_FALSE(entries->install("x.desktop", {"/opt/p", {}}));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"x.desktop"});
    EXPECT_EQ(autostart_slurp(folder / "x.desktop" / "inside"), "kept");
}

TEST(AutostartEnvironment, the_folder_follows_xdg_config_home_unless_it_is_relative) {
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_config_text = saved_config ? saved_config : "";
    const char* saved_home = std::getenv("HOME");
    const std::string saved_home_text = saved_home ? saved_home : "";
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_CONFIG_HOME", "/elsewhere/cfg", 1);
    EXPECT_EQ(platform::autostart::autostart_folder(), std::filesystem::path("/elsewhere/cfg/autostart"));
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    EXPECT_EQ(platform::autostart::autostart_folder(), std::filesystem::path("/home/someone/.config/autostart"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(platform::autostart::autostart_folder(), std::filesystem::path("/home/someone/.config/autostart"));
    if (saved_config) ::setenv("XDG_CONFIG_HOME", saved_config_text.c_str(), 1);
    ::setenv("HOME", saved_home_text.c_str(), 1);
}

// The entry as the desktop's own tools read it: desktop-file-validate accepts it, and GLib's
// launcher runs the program with exactly the arguments that were installed.
TEST_F(AutostartFolder, the_entry_validates_and_launches_with_the_same_arguments) {
    if (autostart_run({"sh", "-c", "command -v desktop-file-validate >/dev/null && command -v gio >/dev/null"}) != 0)
        GTEST_FAIL() << "desktop-file-validate and gio are needed (scripts/setup installs them)";
    const auto recorder = scratch / "odd dir" / "record args";
    const auto out = scratch / "argv.out";
    autostart_plant(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + out.string() + ".part\"\nmv \"" +
                        out.string() + ".part\" \"" + out.string() + "\"\n");
    ::chmod(recorder.c_str(), 0755);
    const std::vector<std::string> args = {"--autostart", "--user-root",
                                           "/data/a & b \"q\" $HOME 100% back\\slash `id` it's"};
    ASSERT_TRUE(entries->install("probe.desktop", {recorder, args}));
    const auto entry = folder / "probe.desktop";
    EXPECT_EQ(autostart_run({"desktop-file-validate", entry.string()}), 0) << autostart_slurp(entry);

    ASSERT_EQ(autostart_run({"gio", "launch", entry.string()}), 0);
    for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto recorded = autostart_slurp(out);
    std::vector<std::string> seen;
    std::size_t start = 0;
    for (std::size_t nul; (nul = recorded.find('\0', start)) != std::string::npos; start = nul + 1)
        seen.push_back(recorded.substr(start, nul - start));
    EXPECT_EQ(seen, args) << autostart_slurp(entry);
}

}  // namespace
