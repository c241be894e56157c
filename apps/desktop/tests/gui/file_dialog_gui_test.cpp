// The system file dialog of the webview shell on the display: it opens from the main loop without
// holding it, answers the file a user types into it, and answers nothing when dismissed. The user
// is played by xdotool through the X server's test extension.
#include "gui_support.h"
#include "platform/shell.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::shell::FileChoice;

class FileDialogGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        // Installed by scripts/setup with the display itself.
        ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing";
        auto created = platform::shell::create_application({});
        ASSERT_TRUE(created) << created.error();
        app = std::move(*created);
    }

    // Opens the dialog and waits until its window is on the screen; its X window id.
    std::optional<unsigned long> open_dialog() {
        app->pick_file({"Model weights", {"bin", "gguf"}}, [this](std::optional<FileChoice> choice) {
            answer = std::move(choice);
            answered = true;
        });
        std::optional<unsigned long> dialog;
        gui::pump_until([&] {
            for (const auto& window : gui::windows_of(::getpid()))
                if (window.viewable) dialog = window.id;
            return dialog.has_value();
        });
        return dialog;
    }

    // Runs the keystrokes on a thread of their own while this one keeps the main loop going; the
    // keys are sent again (Return, Escape) while the dialog has not answered, since a key that
    // arrives while the dialog is still settling its focus can be lost.
    void play(unsigned long dialog, const std::string& first, const std::string& again) {
        for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
            // --sync waits for the activation without end; a window manager that refuses it must not hang.
            const std::string command = "timeout 10 xdotool windowactivate --sync " + std::to_string(dialog) + " >/dev/null 2>&1; " +
                                        (attempt == 0 ? first : again);
            std::atomic<bool> finished{false};
            std::thread keys([&] {
                (void)std::system(command.c_str());
                finished = true;
            });
            gui::pump_until([&] { return finished.load(); }, 60s);
            keys.join();
            gui::pump_until([&] { return answered; }, 5s);
        }
    }

    platform::testing::ScratchDir scratch{"file-dialog-gui"};
    std::unique_ptr<platform::shell::Application> app;
    std::optional<FileChoice> answer;
    bool answered = false;
};

TEST_F(FileDialogGui, answers_the_file_typed_into_it) {
    const auto weights = scratch / "weights.gguf";
    platform::testing::put_file(weights, "weights");
    const auto dialog = open_dialog();
    ASSERT_TRUE(dialog) << "the file dialog never appeared";
    play(*dialog,
         "sleep 0.3; xdotool key ctrl+l; sleep 0.3; xdotool type --delay 25 '" + weights.string() +
             "'; sleep 0.5; xdotool key Return",
         "xdotool key Return");
    ASSERT_TRUE(answered) << "the dialog never answered";
    ASSERT_TRUE(answer.has_value()) << "the dialog answered nothing";
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(*answer));
    EXPECT_EQ(std::get<std::filesystem::path>(*answer), weights);
    EXPECT_TRUE(gui::pump_until([&] {
        for (const auto& window : gui::windows_of(::getpid()))
            if (window.viewable) return false;
        return true;
    })) << "the dialog stayed on the screen";
}

TEST_F(FileDialogGui, escape_answers_nothing) {
    const auto dialog = open_dialog();
    ASSERT_TRUE(dialog) << "the file dialog never appeared";
    play(*dialog, "sleep 0.3; xdotool key Escape", "xdotool key Escape");
    ASSERT_TRUE(answered) << "the dialog never answered";
    EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace shell
