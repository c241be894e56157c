#include "shell/commands_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app_support.h"
#include "scoped_variable.h"
#include "shell/commands.h"
#include "shell/packaged_runtime.h"

namespace shell {
namespace {

using testing::main_page;
using testing::overlay_page;

using platform::testing::file_content;

class WindowCommands : public ::testing::Test, protected testing::AppFixture {
protected:
    WindowCommands() {
        commands::register_commands(app);
        commands::register_unavailable_commands(app.commands);
        fake.create_window({.label = "main", .url = main_page});
    }

    platform::testing::FakeWindow& main() { return *fake.window("main"); }
};

TEST_F(WindowCommands, window_state_answers_whether_the_main_window_is_maximised) {
    EXPECT_EQ(invoke("main", main_page, "window_state").text, R"({"maximized":false})");
    main().maximized = true;
    EXPECT_EQ(invoke("main", main_page, "window_state").text, R"({"maximized":true})");
    EXPECT_EQ(invoke("overlay", overlay_page, "window_state").text, "Untrusted document.");
    EXPECT_EQ(invoke("main", overlay_page, "window_state").text, "Untrusted document.");
}

TEST_F(WindowCommands, window_command_minimises_toggles_and_closes_the_main_window) {
    const auto command = [&](const char* which) {
        return invoke("main", main_page, "window_command", std::string(R"({"command":")") + which + "\"}");
    };
    EXPECT_EQ(command("minimize").text, "null");
    EXPECT_EQ(command("toggle-maximize").text, "null");
    EXPECT_TRUE(main().is_maximized());
    EXPECT_EQ(command("toggle-maximize").text, "null");
    EXPECT_FALSE(main().is_maximized());
    EXPECT_EQ(command("close").text, "null");
    EXPECT_EQ(main().calls, (std::vector<std::string>{"minimize", "maximize", "unmaximize", "request_close"}));
    for (const char* unknown : {"maximize", "Minimize", "close ", ""}) {
        const auto reply = command(unknown);
        EXPECT_FALSE(reply.ok) << unknown;
        EXPECT_EQ(reply.text, "Invalid window command.") << unknown;
    }
    EXPECT_EQ(main().calls.size(), 4u);
}

TEST_F(WindowCommands, shortcut_capture_switches_the_three_flags_together) {
    auto shell = register_shell();
    std::vector<bool> hook;
    app.hooks.set_keyboard_capture = [&](bool active) { hook.push_back(active); };
    shell->recording_shortcut_held = true;
    EXPECT_EQ(invoke("main", main_page, "shortcut_capture", R"({"active":true})").text, "null");
    EXPECT_TRUE(shell->shortcut_capture.load());
    EXPECT_FALSE(shell->recording_shortcut_held.load());
    shell->recording_shortcut_held = true;
    EXPECT_EQ(invoke("main", main_page, "shortcut_capture", R"({"active":false})").text, "null");
    EXPECT_FALSE(shell->shortcut_capture.load());
    EXPECT_FALSE(shell->recording_shortcut_held.load());
    EXPECT_EQ(hook, (std::vector<bool>{true, false}));

    // Refused by the guard, or for its argument: nothing changes.
    shell->recording_shortcut_held = true;
    EXPECT_EQ(invoke("main", "sorvane://localhost/desktop-tray.html", "shortcut_capture", R"({"active":true})").text,
              "Untrusted document.");
    EXPECT_FALSE(invoke("main", main_page, "shortcut_capture", R"({"active":"true"})").ok);
    EXPECT_FALSE(shell->shortcut_capture.load());
    EXPECT_TRUE(shell->recording_shortcut_held.load());
    EXPECT_EQ(hook.size(), 2u);
}

// A stand-in `xdg-open` on PATH that writes each argument it was given on a line of its own.
class FolderCommands : public WindowCommands {
protected:
    FolderCommands() {
        std::filesystem::create_directories(bin.path());
        const auto script = bin / "xdg-open";
        platform::testing::put_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "opened.part").string() +
                                                "'\nmv '" + (bin / "opened.part").string() + "' '" +
                                                (bin / "opened").string() + "'\n");
        ::chmod(script.c_str(), 0755);
    }

    // What the stand-in was given, once it has run.
    std::string opened() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(bin / "opened") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return file_content(bin / "opened");
    }

    platform::testing::ScratchDir bin{"sorvane-bin"};
    testing::ScopedVariable path{"PATH", "relative/dir::" + bin.path().string() + ":/usr/bin:/bin"};
};

TEST_F(FolderCommands, open_data_folder_hands_the_data_root_to_the_file_manager) {
    register_shell();
    const auto location = invoke("main", main_page, "data_location");
    const auto reply = invoke("main", main_page, "open_data_folder");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(opened(), root.path().string() + "\n");
    EXPECT_EQ(location.text, R"({"root":")" + root.path().string() + R"("})");
}

TEST_F(FolderCommands, a_folder_travels_as_one_argument_and_never_through_a_shell) {
    const auto folder = root / "a b;$(touch injected)'\"";
    ASSERT_TRUE(open_folder_in_file_manager(folder));
    EXPECT_EQ(opened(), folder.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(bin / "injected"));
    EXPECT_FALSE(std::filesystem::exists("injected"));
}

TEST_F(FolderCommands, notices_folder_opens_the_notices_beside_the_executable) {
    const auto reply = invoke("main", main_page, "notices_folder");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(opened(), (*executable_folder() / "notices").string() + "\n");
}

TEST_F(WindowCommands, without_a_file_manager_the_page_is_told_to_paste_the_path) {
    register_shell();
    platform::testing::ScratchDir empty("sorvane-nobin");
    testing::ScopedVariable path("PATH", empty.path().string());
    const auto reply = invoke("main", main_page, "open_data_folder");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "The folder could not be opened. The path above can be pasted into a file manager.");
    testing::ScopedVariable no_path("PATH", std::nullopt);
    EXPECT_EQ(invoke("main", main_page, "notices_folder").text, reply.text);
}

}  // namespace
}  // namespace shell
