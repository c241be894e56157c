// The target-window checks above the display: process identity from /proc (real processes and
// planted stat files), liveness and the bounded wait for the front on the scripted fake, the
// terminal table, and application names from planted desktop entries.
#include "platform/target_window.h"

#include "fake_target_windows.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::target::FakeTargetWindows;
using platform::target::PasteKeys;
using platform::target::Target;
using platform::target::WindowClass;
using platform::testing::ScratchDir;
using platform::testing::put_file;

// A stat line whose fields 4..21 are filler, with field 22 given.
std::string target_stat_line(std::string_view comm, std::string_view state, std::string_view start) {
    std::string line = "4242 (" + std::string(comm) + ") " + std::string(state);
    for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
    return line + " " + std::string(start) + " 23 24 25\n";
}

TEST(ProcessStart, ReadsFieldTwentyTwoAndRefusesZombiesAndDamage) {
    struct Case {
        std::string_view name;
        std::string content;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"plain", target_stat_line("bash", "S", "987654"), 987654},
        {"name with blanks and parentheses", target_stat_line("a) b (c", "R", "55"), 55},
        {"zombie", target_stat_line("gone", "Z", "55"), std::nullopt},
        {"dead", target_stat_line("gone", "X", "55"), std::nullopt},
        {"zero start", target_stat_line("bash", "S", "0"), std::nullopt},
        {"not a number", target_stat_line("bash", "S", "12ab"), std::nullopt},
        {"cut short", "4242 (bash) S 1 2 3\n", std::nullopt},
        {"no parentheses", "4242 bash S 1 2 3\n", std::nullopt},
    };
    for (const auto& c : cases) {
        ScratchDir proc;
        std::filesystem::create_directory(proc / "4242");
        put_file(proc / "4242" / "stat", c.content);
        EXPECT_EQ(platform::target::read_process_start(4242, proc.path()), c.expected) << c.name;
    }
    ScratchDir empty;
    EXPECT_EQ(platform::target::read_process_start(4242, empty.path()), std::nullopt) << "no such process";
    EXPECT_EQ(platform::target::read_process_start(0), std::nullopt) << "process 0";
}

TEST(ProcessStart, ARunningChildHasAStartAndLosesItWhenItBecomesAZombie) {
    char sleep_word[] = "sleep", seconds[] = "60";
    char* argv[] = {sleep_word, seconds, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    const auto start = platform::target::read_process_start(static_cast<std::uint32_t>(child));
    ASSERT_TRUE(start.has_value());
    EXPECT_GE(*start, *platform::target::read_process_start(static_cast<std::uint32_t>(getpid())))
        << "a child starts after its parent";
    ::kill(child, SIGKILL);
    // Wait for the exit but leave the child unreaped: a zombie with its /proc entry still there.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child) + "/stat"));
    EXPECT_EQ(platform::target::read_process_start(static_cast<std::uint32_t>(child)), std::nullopt);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(platform::target::read_process_start(static_cast<std::uint32_t>(child)), std::nullopt);
}

TEST(TargetAlive, HoldsOnlyForTheSameWindowProcessAndStart) {
    struct Case {
        std::string_view name;
        std::function<void(FakeTargetWindows&)> change;
        bool alive;
    };
    const Case cases[] = {
        {"unchanged", [](FakeTargetWindows&) {}, true},
        {"window closed", [](FakeTargetWindows& f) { f.windows.erase(10); }, false},
        {"process exited, window left", [](FakeTargetWindows& f) { f.processes.erase(300); }, false},
        {"process id reused by a new process",
         [](FakeTargetWindows& f) { f.processes[300].start = 9000; }, false},
        {"window id reused by another process",
         [](FakeTargetWindows& f) { f.add_window(10, 301, 5000); }, false},
    };
    for (const auto& c : cases) {
        FakeTargetWindows fake;
        fake.add_window(10, 300, 5000);
        fake.active = 10;
        const auto target = platform::target::foreground_target(fake);
        ASSERT_EQ(target, (Target{10, 5000, 300})) << c.name;
        c.change(fake);
        EXPECT_EQ(platform::target::is_alive(fake, *target), c.alive) << c.name;
    }
}

TEST(TargetAlive, NoForegroundTargetWithoutAWindowOrAKnownProcess) {
    FakeTargetWindows fake;
    EXPECT_EQ(platform::target::foreground_target(fake), std::nullopt) << "no active window";
    fake.windows[10] = {300, {}};
    fake.active = 10;
    EXPECT_EQ(platform::target::foreground_target(fake), std::nullopt) << "its process is gone";
    fake.windows[10] = {0, {}};
    fake.processes[0] = {5, {}};
    EXPECT_EQ(platform::target::foreground_target(fake), std::nullopt) << "process id 0";
}

TEST(RestoreForeground, WaitsBoundedForTheWindowManagerAndChecksItStays) {
    struct Case {
        std::string_view name;
        std::optional<std::chrono::milliseconds> activation_delay;
        std::optional<std::chrono::milliseconds> stolen_after;  // another window comes to the front
        bool restored;
        std::chrono::milliseconds elapsed;
        std::size_t activations;
    };
    const Case cases[] = {
        {"obeyed at once", 0ms, std::nullopt, true, 60ms, 1},
        {"obeyed after 95 ms", 95ms, std::nullopt, true, 150ms, 1},
        {"obeyed after the last test", 600ms, std::nullopt, false, 500ms, 1},
        {"ignored", std::nullopt, std::nullopt, false, 500ms, 1},
        {"taken away within 50 ms", 20ms, 40ms, false, 70ms, 1},
    };
    for (const auto& c : cases) {
        FakeTargetWindows fake;
        fake.add_window(10, 300, 5000);
        fake.add_window(20, 400, 6000);
        fake.active = 20;
        fake.activation_delay = c.activation_delay;
        if (c.stolen_after) fake.at(*c.stolen_after, [](FakeTargetWindows& f) { f.active = 20; });
        EXPECT_EQ(platform::target::restore_foreground(fake, 10), c.restored) << c.name;
        EXPECT_EQ(fake.elapsed(), c.elapsed) << c.name;
        EXPECT_EQ(fake.activations.size(), c.activations) << c.name;
    }
    FakeTargetWindows front;
    front.add_window(10, 300, 5000);
    front.active = 10;
    front.focus = 10;
    EXPECT_TRUE(platform::target::restore_foreground(front, 10));
    EXPECT_TRUE(front.activations.empty()) << "a window in front is not asked for again";
    // Just minimised: the window manager still names it while the focus has already gone.
    FakeTargetWindows minimised;
    minimised.add_window(10, 300, 5000);
    minimised.active = 10;
    minimised.activation_delay = 30ms;
    EXPECT_TRUE(platform::target::restore_foreground(minimised, 10));
    EXPECT_EQ(minimised.activations.size(), 1u) << "a window named active without the focus is asked for";
    EXPECT_EQ(minimised.elapsed(), 80ms);
    FakeTargetWindows gone;
    gone.add_window(20, 400, 6000);
    gone.active = 20;
    EXPECT_FALSE(platform::target::restore_foreground(gone, 10)) << "a closed window cannot come to the front";
    EXPECT_EQ(gone.elapsed(), 0ms);
}

TEST(PasteKeys, TheRoleDecidesWhenKnownAndTheClassTableOtherwise) {
    struct Case {
        WindowClass cls;
        std::optional<bool> terminal_role;
        PasteKeys expected;
    };
    const Case cases[] = {
        {{"gedit", "Gedit"}, std::nullopt, PasteKeys::ctrl_v},
        {{"xterm", "XTerm"}, std::nullopt, PasteKeys::ctrl_shift_v},
        {{"gnome-terminal-server", "Gnome-terminal"}, std::nullopt, PasteKeys::ctrl_shift_v},
        {{"konsole", "konsole"}, std::nullopt, PasteKeys::ctrl_shift_v},
        {{"", "kitty"}, std::nullopt, PasteKeys::ctrl_shift_v},
        {{"xterminal-notes", "Notes"}, std::nullopt, PasteKeys::ctrl_v},
        {{}, std::nullopt, PasteKeys::ctrl_v},
        // A terminal role wins over an unknown class, and a known other role over the table: an
        // editor window whose class happens to be in it still takes Ctrl+V.
        {{"myterm", "MyTerm"}, true, PasteKeys::ctrl_shift_v},
        {{"gedit", "Gedit"}, true, PasteKeys::ctrl_shift_v},
        {{"konsole", "konsole"}, false, PasteKeys::ctrl_v},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::target::paste_keys_for(c.cls, c.terminal_role), c.expected)
            << c.cls.instance << "/" << c.cls.name << " role "
            << (c.terminal_role ? (*c.terminal_role ? "terminal" : "other") : "unknown");
}

class Identify : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home_ / "applications");
        std::filesystem::create_directories(system_ / "applications" / "sub");
        entry(home_, "org.example.Writer", "Name=Example Writer\nStartupWMClass=ExWriter\nExec=exwriter %U\n");
        entry(system_, "sub/calc", "Name= Pocket Calculator \nExec=\"/opt/calc/bin/calc-bin\" --x\n");
        entry(system_, "viewer", "Name=Image Viewer\nName[de]=Bildbetrachter\nExec=view\n");
        entry(system_, "longname", "Name=" + std::string(81, 'n') + "\nExec=longapp\n");
        entry(system_, "hidden", "Name=Hidden One\nHidden=true\nExec=hiddenapp\n");
        entry(system_, "nameless", "Comment=none\nExec=namelessapp\n");
        entry(system_, "other-group", "[Desktop Action new]\nName=Wrong\nExec=grouped\n");
        entry(home_, "viewer2", "Name=My Viewer\nStartupWMClass=Viewer\n");
    }

    void entry(const ScratchDir& dir, const std::string& id, const std::string& body) {
        const bool own_group = body.starts_with("[");
        put_file(dir / "applications" / (id + ".desktop"), own_group ? body : "[Desktop Entry]\nType=Application\n" + body);
    }

    std::optional<std::string> name_of(WindowClass cls, std::filesystem::path exe) {
        return platform::target::identify({std::move(cls), std::move(exe)},
                                          {home_ / "applications", system_ / "applications"});
    }

    ScratchDir home_{"sorvane-apps-home"};
    ScratchDir system_{"sorvane-apps-system"};
};

TEST_F(Identify, NamesFromDesktopEntriesElseClassElseStem) {
    struct Case {
        std::string_view why;
        WindowClass cls;
        std::filesystem::path exe;
        std::optional<std::string> expected;
    };
    const std::string eighty(80, 'e');
    const Case cases[] = {
        {"StartupWMClass, any case", {"exw", "exwriter"}, "/usr/bin/unrelated", "Example Writer"},
        {"entry file name as class", {"calc", "Calc"}, "", "Pocket Calculator"},
        {"executable in a quoted Exec path", {"", ""}, "/opt/calc/bin/calc-bin", "Pocket Calculator"},
        {"unlocalised Name; StartupWMClass before file name", {"viewer", "Viewer"}, "", "My Viewer"},
        {"executable matches Exec", {"v", "V"}, "/usr/bin/view", "Image Viewer"},
        {"no entry: the class name", {"foo", "FooApp"}, "/usr/bin/foo-bin", "FooApp"},
        {"no class name: the instance", {"fooinstance", ""}, "/usr/bin/foo-bin", "fooinstance"},
        {"no class: the executable stem", {}, "/usr/lib/tool/my.tool.bin", "my.tool"},
        {"entry Name over 80 characters", {}, "/usr/bin/longapp", std::nullopt},
        {"hidden entries do not count", {}, "/usr/bin/hiddenapp", "hiddenapp"},
        {"an entry without Name does not count", {}, "/usr/bin/namelessapp", "namelessapp"},
        {"keys of other groups do not count", {}, "/usr/bin/grouped", "grouped"},
        {"80 characters", {"", eighty}, "", eighty},
        {"81 characters", {"", eighty + "e"}, "", std::nullopt},
        {"80 two-byte characters", {"", [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA9"; return s; }()},
         "", [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA9"; return s; }()},
        {"blank class: the stem", {" ", " \t"}, "/bin/tool", "tool"},
        {"nothing known", {}, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(name_of(c.cls, c.exe), c.expected) << c.why;
}

TEST_F(Identify, ATargetIsNamedFromItsWindowAndProcess) {
    FakeTargetWindows fake;
    fake.add_window(10, 300, 5000, {"exw", "ExWriter"}, "/usr/bin/exwriter");
    fake.add_window(20, 400, 6000, {}, "/opt/calc/bin/calc-bin");
    const std::vector dirs = {home_ / "applications", system_ / "applications"};
    EXPECT_EQ(platform::target::identify(fake, {10, 5000, 300}, dirs), "Example Writer");
    EXPECT_EQ(platform::target::identify(fake, {20, 6000, 400}, dirs), "Pocket Calculator");
    fake.close_process(400);
    EXPECT_EQ(platform::target::identify(fake, {20, 6000, 400}, dirs), std::nullopt) << "closed meanwhile";
}

TEST(DesktopEntryDirs, FollowTheBaseDirectoryVariables) {
    const auto keep = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto data_home = keep("XDG_DATA_HOME"), data_dirs = keep("XDG_DATA_DIRS");
    ::setenv("XDG_DATA_HOME", "/h/data", 1);
    ::setenv("XDG_DATA_DIRS", "/a:relative:/b/", 1);
    EXPECT_EQ(platform::target::desktop_entry_dirs(),
              (std::vector<std::filesystem::path>{"/h/data/applications", "/a/applications", "/b//applications"}));
    ::setenv("XDG_DATA_DIRS", "", 1);
    EXPECT_EQ(platform::target::desktop_entry_dirs(),
              (std::vector<std::filesystem::path>{"/h/data/applications", "/usr/local/share/applications",
                                                   "/usr/share/applications"}));
    if (data_home) ::setenv("XDG_DATA_HOME", data_home->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    if (data_dirs) ::setenv("XDG_DATA_DIRS", data_dirs->c_str(), 1); else ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
