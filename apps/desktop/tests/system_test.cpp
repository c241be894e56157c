#include "shell/system.h"

#include "app_support.h"
#include "fake_audio.h"
#include "fake_autostart.h"
#include "scoped_variable.h"
#include "shell/commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace shell {
namespace {

using platform::autostart::entry_name;
using platform::autostart::legacy_entry_name;
using platform::autostart::LoginCommand;
using platform::testing::FakeAutostart;
using platform::testing::file_content;
using platform::testing::put_file;

// Plants a file, with the folders it needs.
void system_plant(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    put_file(path, content);
}
using testing::main_page;

const std::filesystem::path program_path = "/opt/velloran/velloran-sorvane";

std::shared_ptr<system::Services> system_services_over(std::shared_ptr<platform::autostart::Autostart> entries,
                                                std::optional<std::filesystem::path> default_root = std::nullopt,
                                                std::filesystem::path program = program_path) {
    auto services = std::make_shared<system::Services>();
    services->autostart = std::move(entries);
    services->program_file = [program]() -> base::Expected<std::filesystem::path, std::string> { return program; };
    services->default_root = [default_root] { return default_root; };
    return services;
}

std::vector<std::string> system_names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SystemLoad, reads_the_file_and_takes_start_at_login_from_the_entries) {
    struct Case {
        std::optional<std::string> file;
        bool entry_present;
        system::Settings expected;
    };
    const Case cases[] = {
        {std::nullopt, false, {}},
        {R"({"sounds":true})", false, {false, true, false}},
        {R"({"launch_at_login":true,"duck_audio":true})", false, {false, false, true}},
        {R"({"sounds":true})", true, {true, true, false}},
        {"[true,true,true]", false, {false, true, true}},
    };
    for (const auto& c : cases) {
        platform::testing::ScratchDir root;
        std::filesystem::create_directories(root / "State");
        if (c.file) system_plant(root / "State" / "system.json", *c.file);
        auto entries = std::make_shared<FakeAutostart>();
        if (c.entry_present) entries->entries[std::string(entry_name)] = {program_path, {"--autostart"}};
        const auto services = system_services_over(entries);
        const auto loaded = system::load(root.path(), *services);
        ASSERT_TRUE(loaded) << c.file.value_or("(none)") << ": " << loaded.error();
        EXPECT_EQ(*loaded, c.expected) << c.file.value_or("(none)");
        EXPECT_EQ(entries->installs, 0);
    }
}

TEST(SystemLoad, an_invalid_file_is_moved_aside_and_the_defaults_apply) {
    for (const std::string& bad : {std::string(R"({"sounds":true,"volume":3})"), std::string("{"),
                                  std::string(R"({"sounds":null})"), std::string("\xFF")}) {
        platform::testing::ScratchDir root;
        std::filesystem::create_directories(root / "State");
        system_plant(root / "State" / "system.json", bad);
        const auto services = system_services_over(std::make_shared<FakeAutostart>());
        const auto loaded = system::load(root.path(), *services);
        ASSERT_TRUE(loaded) << bad << ": " << loaded.error();
        EXPECT_EQ(*loaded, system::Settings{}) << bad;
        EXPECT_FALSE(std::filesystem::exists(root / "State" / "system.json")) << bad;
        EXPECT_EQ(file_content(root / "State" / "system.json.corrupt"), bad);
        EXPECT_NE(file_content(root / "State" / "startup.log").find("system.json.corrupt"), std::string::npos);
    }
}

TEST(SystemLoad, a_file_that_cannot_be_read_still_stops_the_start) {
    platform::testing::ScratchDir root;
    std::filesystem::create_directories(root / "State" / "system.json");
    const auto services = system_services_over(std::make_shared<FakeAutostart>());
    const auto loaded = system::load(root.path(), *services);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Cannot read system settings.");
    EXPECT_TRUE(std::filesystem::is_directory(root / "State" / "system.json"));
}

TEST(SystemLoad, an_older_entry_moves_to_the_current_one_for_the_default_root_only) {
    for (const bool default_root : {true, false}) {
        platform::testing::ScratchDir root;
        auto entries = std::make_shared<FakeAutostart>();
        entries->entries[std::string(legacy_entry_name)] = {"/old/tamble", {}};
        const auto services =
            system_services_over(entries, default_root ? std::optional(root.path()) : std::optional(root / "elsewhere"));
        const auto loaded = system::load(root.path(), *services);
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->launch_at_login) << default_root;
        if (default_root) {
            EXPECT_EQ(entries->entries.count(std::string(legacy_entry_name)), 0u);
            EXPECT_EQ(entries->entries.at(std::string(entry_name)), (LoginCommand{program_path, {"--autostart"}}));
            EXPECT_FALSE(std::filesystem::exists(root / "State" / "launch-at-login.xml"));
        } else {
            EXPECT_EQ(entries->installs, 0);
            EXPECT_EQ(entries->entries.count(std::string(legacy_entry_name)), 1u);
        }
        EXPECT_FALSE(std::filesystem::exists(root / "State" / "system.json")) << "the start-up writes no file";
    }
}

TEST(SystemLaunch, the_login_command_names_the_root_unless_it_is_the_default_one) {
    const std::filesystem::path root = "/home/u/.local/share/com.velloran.sorvane";
    EXPECT_EQ(system::login_arguments(root, root), (std::vector<std::string>{"--autostart"}));
    EXPECT_EQ(system::login_arguments(root, std::filesystem::path("/elsewhere")),
              (std::vector<std::string>{"--autostart", "--user-root", root.string()}));
    EXPECT_EQ(system::login_arguments("/data/a \"b\"", std::nullopt),
              (std::vector<std::string>{"--autostart", "--user-root", "/data/a \"b\""}));
}

TEST(SystemLaunch, the_task_definition_escapes_only_amp_lt_gt_and_is_utf16_with_a_mark) {
    EXPECT_EQ(system::xml_escape(R"(a&b<c>d"e'f&amp;)"), R"(a&amp;b&lt;c&gt;d"e'f&amp;amp;)");
    const auto text = system::task_definition("DOM\\me", "/opt/p&q", R"(--autostart --user-root "/data/a&b")");
    EXPECT_NE(text.find("      <Arguments>--autostart --user-root \"/data/a&amp;b\"</Arguments>\n"), std::string::npos);
    EXPECT_NE(text.find("      <Command>/opt/p&amp;q</Command>\n"), std::string::npos);
    EXPECT_NE(text.find("    <LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>DOM\\me</UserId>\n"),
              std::string::npos);
    EXPECT_EQ(text.rfind("</Task>\n"), text.size() - 8);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 45);
    EXPECT_EQ(system::utf16le_with_bom("A\xC3\xA9\xF0\x9F\x98\x80"),
              std::string("\xFF\xFE" "A\0\xE9\0\x3D\xD8\x00\xDE", 10));
}

class SystemCommands : public ::testing::Test, protected testing::AppFixture {
protected:
    SystemCommands() {
        handle = testing::spawn_fake_recorder(audio, root / "Data" / "native-recordings", ended);
        shell = register_shell();
        shell->recorder = handle;
        std::filesystem::create_directories(root / "State");
        system::install_services(app, system_services_over(entries));
        system::register_system_commands(app.commands);
        commands::register_unavailable_commands(app.commands);
        app.hooks.notify_worker_and_tray = [this](App&, bool recording, bool cue) {
            notified.push_back({recording, cue});
        };
    }
    ~SystemCommands() override {
        shell->recorder = {};
        handle = {};
        done.wait();
    }

    platform::testing::CapturedReply save(std::string settings, std::optional<std::string> changed = std::nullopt) {
        std::string args = R"({"settings":)" + settings;
        if (changed) args += R"(,"changed":")" + *changed + "\"";
        return invoke("main", main_page, "system_settings_save", args + "}");
    }

    std::shared_ptr<platform::testing::FakeAudio> audio = std::make_shared<platform::testing::FakeAudio>();
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    recorder::RecorderHandle handle;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<FakeAutostart> entries = std::make_shared<FakeAutostart>();
    std::vector<std::pair<bool, bool>> notified;
};

TEST_F(SystemCommands, a_save_puts_the_entry_in_place_writes_the_file_and_applies_the_ducking) {
    const auto reply = save(R"({"launch_at_login":true,"sounds":false,"duck_audio":true})", "launch_at_login");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(entries->entries.at(std::string(entry_name)),
              (LoginCommand{program_path, {"--autostart", "--user-root", root.path().string()}}));
    EXPECT_EQ(file_content(root / "State" / "system.json"), R"({"launch_at_login":true,"sounds":false,"duck_audio":true})");
    EXPECT_EQ(shell->system.get(), (system::Settings{true, false, true}));
    EXPECT_EQ(system_names_in(root / "State"), (std::vector<std::string>{"system.json"}));
    EXPECT_EQ(notified, (std::vector<std::pair<bool, bool>>{{false, false}}));

    // A change of sounds alone puts the entry in place again; turning launch off takes both away.
    entries->entries[std::string(legacy_entry_name)] = {"/old", {}};
    ASSERT_TRUE(save(R"({"launch_at_login":true,"sounds":true})", "sounds").ok);
    EXPECT_EQ(entries->installs, 2);
    EXPECT_EQ(entries->entries.count(std::string(legacy_entry_name)), 0u);
    entries->entries[std::string(legacy_entry_name)] = {"/old", {}};
    ASSERT_TRUE(save(R"({"sounds":true})").ok);
    EXPECT_TRUE(entries->entries.empty());
    EXPECT_EQ(invoke("main", main_page, "system_settings_get").text,
              R"({"launch_at_login":false,"sounds":true,"duck_audio":false})");
}

TEST_F(SystemCommands, the_answer_reads_start_at_login_from_the_entries) {
    shell->system.set({false, true, false});
    entries->entries[std::string(legacy_entry_name)] = {"/old", {}};
    EXPECT_EQ(invoke("main", main_page, "system_settings_get").text,
              R"({"launch_at_login":true,"sounds":true,"duck_audio":false})");
    EXPECT_TRUE(shell->system.get().launch_at_login);
}

TEST_F(SystemCommands, an_unknown_switch_name_changes_nothing) {
    for (const char* changed : {"Sounds", "volume", "", "sounds "}) {
        const auto reply = save(R"({"sounds":true})", changed);
        EXPECT_FALSE(reply.ok) << changed;
        EXPECT_EQ(reply.text, "Unknown system setting.") << changed;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "State" / "system.json"));
    EXPECT_EQ(shell->system.get(), system::Settings{});
    EXPECT_EQ(entries->removals, 0);
}

TEST_F(SystemCommands, a_refused_entry_leaves_file_and_slot_as_they_were) {
    entries->refuse_install = true;
    const auto reply = save(R"({"launch_at_login":true,"sounds":true})");
    EXPECT_EQ(reply.text, "The system could not update launch at login.");
    EXPECT_FALSE(std::filesystem::exists(root / "State" / "system.json"));
    EXPECT_FALSE(std::filesystem::exists(root / "State" / "launch-at-login.xml"));
    EXPECT_EQ(shell->system.get(), system::Settings{});

    // Taking launch away fails while the older entry cannot be removed.
    entries->refuse_install = false;
    entries->entries[std::string(legacy_entry_name)] = {"/old", {}};
    entries->refuse_remove.insert(std::string(legacy_entry_name));
    EXPECT_EQ(save(R"({"sounds":true})").text, "The system could not update launch at login.");
    EXPECT_EQ(shell->system.get(), system::Settings{});
}

TEST_F(SystemCommands, a_failed_file_write_puts_the_earlier_launch_state_back) {
    std::filesystem::create_directories(root / "State" / "system.json");  // the rename cannot replace it
    const auto reply = save(R"({"launch_at_login":true,"sounds":true})");
    EXPECT_EQ(reply.text, "Could not save system settings. Previous settings retained.");
    EXPECT_TRUE(entries->entries.empty()) << "the entry was taken away again";
    EXPECT_EQ(shell->system.get(), system::Settings{});
    EXPECT_EQ(system_names_in(root / "State"), (std::vector<std::string>{"system.json"})) << "no temporary file stays";

    // With launch on before, the failed save leaves it on.
    std::filesystem::remove(root / "State" / "system.json");
    ASSERT_TRUE(save(R"({"launch_at_login":true})").ok);
    std::filesystem::remove(root / "State" / "system.json");
    std::filesystem::create_directories(root / "State" / "system.json");
    EXPECT_EQ(save(R"({"launch_at_login":false})").text, "Could not save system settings. Previous settings retained.");
    EXPECT_EQ(entries->entries.count(std::string(entry_name)), 1u);
    EXPECT_TRUE(shell->system.get().launch_at_login);
}

TEST_F(SystemCommands, the_tray_switches_turn_one_setting_over_each) {
    shell->system.set({false, true, false});
    ASSERT_TRUE(rt::block_on(runtime, system::toggle_duck_audio(app)));
    EXPECT_EQ(shell->system.get(), (system::Settings{false, true, true}));
    ASSERT_TRUE(rt::block_on(runtime, system::toggle_sounds(app)));
    ASSERT_TRUE(rt::block_on(runtime, system::toggle_launch_at_login(app)));
    EXPECT_EQ(shell->system.get(), (system::Settings{true, false, true}));
    EXPECT_EQ(file_content(root / "State" / "system.json"), R"({"launch_at_login":true,"sounds":false,"duck_audio":true})");
    EXPECT_EQ(entries->entries.count(std::string(entry_name)), 1u);
}

TEST_F(SystemCommands, without_a_recorder_the_settings_are_saved_and_in_force_but_the_answer_says_so) {
    shell->recorder = {};
    const auto reply = save(R"({"duck_audio":true})");
    EXPECT_EQ(reply.text, "Native recorder is unavailable.");
    EXPECT_EQ(shell->system.get(), (system::Settings{false, false, true}));
    EXPECT_TRUE(notified.empty());
}

// Runs a program without a shell; its exit code, or -1.
int system_run_program(std::vector<std::string> argv) {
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

// The real autostart folder under a temporary XDG_CONFIG_HOME, and a data root whose name holds
// the characters that once let a root inject arguments.
class LaunchAtLogin : public ::testing::Test, protected testing::AppFixture {
protected:
    LaunchAtLogin() {
        shell = register_shell();
        shell->root = odd_root;
        std::filesystem::create_directories(odd_root / "State");
        system_plant(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + argv_file.string() +
                               ".part\"\nmv \"" + argv_file.string() + ".part\" \"" + argv_file.string() + "\"\n");
        ::chmod(recorder.c_str(), 0755);
        system::install_services(app, system_services_over(platform::autostart::xdg_autostart(), std::nullopt, recorder));
        system::register_system_commands(app.commands);
        commands::register_unavailable_commands(app.commands);
    }

    std::vector<std::string> launched_argv(const std::filesystem::path& entry) {
        std::filesystem::remove(argv_file);
        if (system_run_program({"gio", "launch", entry.string()}) != 0) return {"(gio launch failed)"};
        for (int i = 0; i < 100 && !std::filesystem::exists(argv_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto recorded = file_content(argv_file);
        std::vector<std::string> seen;
        std::size_t start = 0;
        for (std::size_t nul; (nul = recorded.find('\0', start)) != std::string::npos; start = nul + 1)
            seen.push_back(recorded.substr(start, nul - start));
        return seen;
    }

    platform::testing::ScratchDir config{"sorvane-config"};
    testing::ScopedVariable xdg{"XDG_CONFIG_HOME", config.path().string()};
    std::filesystem::path autostart = config / "autostart";
    std::filesystem::path odd_root = root / "data & \"quoted\" $HOME 100% `x` \\ end";
    std::filesystem::path recorder = root / "bin dir" / "sorvane";
    std::filesystem::path argv_file = root / "argv";
    std::shared_ptr<Shell> shell;
};

TEST_F(LaunchAtLogin, the_entry_validates_and_starts_the_program_with_the_same_arguments) {
    const auto reply = invoke("main", main_page, "system_settings_save", R"({"settings":{"launch_at_login":true}})");
    ASSERT_EQ(reply.text, "Native recorder is unavailable.") << "saved; the test has no recorder";
    const auto entry = autostart / "com.velloran.sorvane.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(entry));
    EXPECT_EQ(system_run_program({"desktop-file-validate", entry.string()}), 0) << file_content(entry);
    EXPECT_EQ(launched_argv(entry), (std::vector<std::string>{"--autostart", "--user-root", odd_root.string()}))
        << file_content(entry);
    EXPECT_EQ(invoke("main", main_page, "system_settings_get").text,
              R"({"launch_at_login":true,"sounds":false,"duck_audio":false})");
}

TEST_F(LaunchAtLogin, turning_it_off_removes_both_entries_and_an_older_entry_moves_over) {
    system_plant(autostart / "kasbon-tamble.desktop", "[Desktop Entry]\nType=Application\nName=T\nExec=/old/tamble\n");
    system_plant(autostart / "com.velloran.sorvane.desktop", "[Desktop Entry]\nType=Application\nName=V\nExec=/x\n");
    invoke("main", main_page, "system_settings_save", R"({"settings":{"sounds":true}})");
    EXPECT_EQ(system_names_in(autostart), std::vector<std::string>{});

    // An older version's entry, for the default root: the start-up moves it to the current name.
    system_plant(autostart / "kasbon-tamble.desktop", "[Desktop Entry]\nType=Application\nName=T\nExec=/old/tamble\n");
    auto services = system_services_over(platform::autostart::xdg_autostart(), odd_root, recorder);
    const auto loaded = system::load(odd_root, *services);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->launch_at_login);
    EXPECT_EQ(system_names_in(autostart), std::vector<std::string>{"com.velloran.sorvane.desktop"});
    EXPECT_EQ(launched_argv(autostart / "com.velloran.sorvane.desktop"), std::vector<std::string>{"--autostart"});
}

TEST_F(LaunchAtLogin, a_hidden_entry_is_off) {
    system_plant(autostart / "com.velloran.sorvane.desktop", "[Desktop Entry]\nType=Application\nName=V\nExec=/x\nHidden=true\n");
    EXPECT_EQ(invoke("main", main_page, "system_settings_get").text,
              R"({"launch_at_login":false,"sounds":false,"duck_audio":false})");
}

}  // namespace
}  // namespace shell
