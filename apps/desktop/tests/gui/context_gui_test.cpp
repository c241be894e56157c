// The context worker on the real layers: the X11 window layer, the clipboard owner and the
// session's accessibility bus, under a display with a window manager inside dbus-run-session
// (scripts/test starts them). The target is the accessibility tests' GTK program, brought to the
// front with xdotool; xclip and a helper connection of the test's own play the programs that copy.
// Every wait is bounded.
#include "shell/context/worker.h"

#include "atspi_target.h"
#include "x11_clipboard_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cleanup::modes::ContextSnapshot;
using cleanup::modes::ModeKind;
using cleanup::modes::ModeProfile;
using shell::context::CaptureAnswer;
using shell::context::CaptureTarget;

const std::string recording = "c0ffee00-1234-4abc-8def-0123456789ab";

#define SKIP_WITHOUT_SERVICES()                                                                                   \
    do {                                                                                                          \
        if (auto missing = platform::testing::missing_atspi_services()) {                                         \
            if (platform::testing::services_promised()) FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised it"; \
            GTEST_SKIP() << *missing;                                                                             \
        }                                                                                                         \
    } while (0)

ModeProfile profile(ModeKind kind, bool application, bool selected_text, bool clipboard) {
    ModeProfile mode;
    mode.id = "mode";
    mode.kind = kind;
    mode.context = {application, selected_text, clipboard};
    return mode;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Another program copies `text`; xclip keeps serving it until someone else takes the clipboard, so
// it keeps no output of the test's open. It takes the clipboard once it has forked: done when
// another xclip reads the text back.
bool xclip_copy(const std::string& text) {
    if (platform::testing::run_bounded(
            {"sh", "-c", "printf %s \"$0\" | xclip -selection clipboard -i -t UTF8_STRING >/dev/null 2>&1", text}) != 0)
        return false;
    return eventually([&] {
        std::string out;
        platform::testing::run_bounded({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, &out);
        return out == text;
    });
}

class ContextGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SERVICES();
        auto windows = platform::target::open_x11_target_windows();
        ASSERT_TRUE(windows) << windows.error();
        facilities.windows = std::move(*windows);
        auto clipboard = platform::clipboard::open_x11_clipboard();
        ASSERT_TRUE(clipboard) << clipboard.error();
        facilities.clipboard = std::move(*clipboard);
        auto accessibility = platform::accessibility::open_atspi();
        ASSERT_TRUE(accessibility) << accessibility.error();
        facilities.accessibility = std::move(*accessibility);
    }

    // The target program in front, its entry focused and holding `text`.
    std::optional<CaptureTarget> start_target(platform::testing::AtspiTargetApp& app, const std::string& text) {
        if (!app.show() || !app.tell("focus entry") || !app.tell("set " + text)) return std::nullopt;
        const auto window = app.window();
        if (window == 0) return std::nullopt;
        const CaptureTarget target{window, static_cast<std::uint32_t>(app.pid)};
        // The window manager names it active once it has obeyed.
        if (!eventually([&] { return facilities.windows->active_window() == window; })) return std::nullopt;
        return target;
    }

    shell::context::Facilities facilities;
};

TEST_F(ContextGuiTest, title_selection_and_clipboard_are_captured_and_the_selection_verified) {
    platform::testing::AtspiTargetApp app(ATSPI_TARGET_APP, true);
    const auto target = start_target(app, "hello there hello");
    ASSERT_TRUE(target);
    ASSERT_TRUE(app.tell("select 0 5"));
    ASSERT_TRUE(xclip_copy("copied by another program"));
    auto sender = shell::context::spawn(facilities);

    const auto answer = shell::context::capture(sender, recording, target, profile(ModeKind::super, true, true, true));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (ContextSnapshot{"accessibility target", "hello", "copied by another program"}));
    EXPECT_TRUE(shell::context::verify_selection(sender, recording));

    // The same word selected again further on is not the captured selection.
    ASSERT_TRUE(app.tell("select 12 17"));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording));
    ASSERT_TRUE(app.tell("select 0 5"));
    EXPECT_TRUE(shell::context::verify_selection(sender, recording));

    // A cleanup for the recording drops it.
    ASSERT_TRUE(shell::context::cleanup(sender, recording));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording));
}

TEST_F(ContextGuiTest, a_clipboard_only_mode_needs_no_target_window) {
    ASSERT_TRUE(xclip_copy("only the clipboard"));
    auto sender = shell::context::spawn(facilities);
    const auto answer =
        shell::context::capture(sender, recording, std::nullopt, profile(ModeKind::super, false, false, true));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (ContextSnapshot{"", "", "only the clipboard"}));
    // A mode that wants the title too refuses without a target.
    EXPECT_EQ(shell::context::capture(sender, recording, std::nullopt, profile(ModeKind::super, true, false, true)),
              CaptureAnswer(base::fail(std::string(shell::context::no_target_message))));
}

TEST_F(ContextGuiTest, a_password_field_and_a_password_managers_copy_give_nothing) {
    platform::testing::AtspiTargetApp app(ATSPI_TARGET_APP, true);
    const auto target = start_target(app, "plain");
    ASSERT_TRUE(target);
    ASSERT_TRUE(app.tell("focus password"));
    ASSERT_TRUE(app.tell("select 0 6"));
    platform::testing::X11ClipboardClient manager;
    manager.own_clipboard({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    auto sender = shell::context::spawn(facilities);

    const auto answer = shell::context::capture(sender, recording, target, profile(ModeKind::super, true, true, true));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (ContextSnapshot{"accessibility target", "", ""}));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording));
    EXPECT_EQ(shell::context::capture(sender, recording, target, profile(ModeKind::command, false, true, false)),
              CaptureAnswer(base::fail(std::string(shell::context::command_selection_message))));
}

TEST_F(ContextGuiTest, without_an_accessibility_bus_the_title_and_the_clipboard_still_come) {
    platform::testing::AtspiTargetApp app(ATSPI_TARGET_APP, true);
    const auto target = start_target(app, "hello");
    ASSERT_TRUE(target);
    ASSERT_TRUE(app.tell("select 0 5"));
    ASSERT_TRUE(xclip_copy("still read"));
    // What the program runs with when the bus cannot be opened.
    facilities.accessibility.reset();
    auto sender = shell::context::spawn(facilities);
    const auto answer = shell::context::capture(sender, recording, target, profile(ModeKind::super, true, true, true));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (ContextSnapshot{"accessibility target", "", "still read"}));
    EXPECT_FALSE(shell::context::verify_selection(sender, recording));
}

}  // namespace
