// The accessibility facility against a real GTK 3 program on the session's accessibility bus, under
// a display with a window manager (scripts/test-display inside dbus-run-session). The target is
// platform/tests/atspi_target_app.cpp, told over a pipe which entry to focus and what to select; its
// window is brought to the front with xdotool. Every wait is bounded.
#include "platform/accessibility.h"
#include "atspi_target.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::accessibility::FocusKind;
using platform::accessibility::SelectionError;

using platform::testing::run_bounded;
using platform::testing::services_promised;

std::optional<std::string> missing_services() { return platform::testing::missing_atspi_services(); }

#define SKIP_WITHOUT_SERVICES()                                                                              \
    do {                                                                                                     \
        if (auto missing = missing_services()) {                                                             \
            if (services_promised()) FAIL() << *missing << ", though SORVANE_TEST_DISPLAY promised it";      \
            GTEST_SKIP() << *missing;                                                                        \
        }                                                                                                    \
    } while (0)

// The target program of these tests.
class TargetApp : public platform::testing::AtspiTargetApp {
public:
    explicit TargetApp(bool accessible) : AtspiTargetApp(ATSPI_TARGET_APP, accessible) {}
};

class AccessibilityGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SERVICES();
        auto opened = platform::accessibility::open_atspi();
        ASSERT_TRUE(opened) << opened.error();
        accessibility = std::move(*opened);
    }

    // Registration on the bus follows the window by a moment: ask until the focused element
    // shows up (bounded).
    platform::accessibility::Focus wait_for_focus(pid_t pid, FocusKind wanted) {
        platform::accessibility::Focus last;
        for (int i = 0; i < 100; ++i) {
            if (auto focus = accessibility->focused_element(pid); focus) {
                last = *focus;
                if (last.kind == wanted) return last;
            }
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }

    std::unique_ptr<platform::accessibility::Accessibility> accessibility;
};

TEST_F(AccessibilityGuiTest, reads_the_selected_word_of_the_focused_entry) {
    TargetApp app(true);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.show());
    ASSERT_TRUE(app.tell("focus entry"));
    ASSERT_TRUE(app.tell("select 6 11"));
    ASSERT_EQ(wait_for_focus(app.pid, FocusKind::field).kind, FocusKind::field);
    auto read = accessibility->read_selection(app.pid);
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    EXPECT_EQ(read->text, "world");
    EXPECT_EQ(read->start, 6);
    EXPECT_EQ(read->end, 11);
    EXPECT_FALSE(read->element.bus_name.empty());
}

TEST_F(AccessibilityGuiTest, selection_errors_are_told_apart) {
    TargetApp app(true);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.show());
    struct Case {
        const char* focus;
        const char* select;  // null: nothing selected
        SelectionError expected;
    };
    const Case cases[] = {
        {"focus password", "select 0 6", SelectionError::password},
        {"focus entry", nullptr, SelectionError::not_one_range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        ASSERT_TRUE(app.tell(c.focus));
        if (c.select) {
            ASSERT_TRUE(app.tell(c.select));
        }
        wait_for_focus(app.pid, c.expected == SelectionError::password ? FocusKind::password : FocusKind::field);
        auto read = accessibility->read_selection(app.pid);
        ASSERT_FALSE(read) << read->text;
        EXPECT_EQ(read.error(), c.expected);
    }
}

TEST_F(AccessibilityGuiTest, the_password_entry_refuses_and_the_identity_follows_the_focus) {
    TargetApp app(true);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.show());
    ASSERT_TRUE(app.tell("focus entry"));
    const auto entry = wait_for_focus(app.pid, FocusKind::field);
    ASSERT_EQ(entry.kind, FocusKind::field);
    EXPECT_TRUE(platform::accessibility::focus_allows_paste(entry));

    ASSERT_TRUE(app.tell("focus password"));
    const auto password = wait_for_focus(app.pid, FocusKind::password);
    ASSERT_EQ(password.kind, FocusKind::password);
    EXPECT_FALSE(platform::accessibility::focus_allows_paste(password));
    EXPECT_EQ(password.element.bus_name, entry.element.bus_name);
    EXPECT_NE(password.element, entry.element);

    ASSERT_TRUE(app.tell("focus entry"));
    EXPECT_EQ(wait_for_focus(app.pid, FocusKind::field).element, entry.element);
}

TEST_F(AccessibilityGuiTest, a_program_without_an_accessible_says_so) {
    TargetApp plain(false);
    TargetApp accessible(true);
    ASSERT_GT(plain.pid, 0);
    ASSERT_GT(accessible.pid, 0);
    ASSERT_TRUE(plain.show());
    ASSERT_TRUE(accessible.show());
    // Once a program started after it is on the bus, the plain one would have been too.
    bool registered = false;
    for (int i = 0; i < 100 && !registered; ++i) {
        auto focus = accessibility->focused_element(accessible.pid);
        registered = focus && focus->kind != FocusKind::no_accessible;
        if (!registered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(registered);
    auto focus = accessibility->focused_element(plain.pid);
    ASSERT_TRUE(focus) << focus.error();
    EXPECT_EQ(focus->kind, FocusKind::no_accessible);
    EXPECT_TRUE(platform::accessibility::focus_allows_paste(*focus));
    auto read = accessibility->read_selection(plain.pid);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), SelectionError::no_accessible);
}

TEST_F(AccessibilityGuiTest, a_long_selection_comes_back_cut) {
    TargetApp app(true);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.show());
    ASSERT_TRUE(app.tell("focus view"));
    ASSERT_TRUE(app.tell("fill 70000"));
    ASSERT_EQ(wait_for_focus(app.pid, FocusKind::field).kind, FocusKind::field);
    auto read = accessibility->read_selection(app.pid);
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    EXPECT_EQ(read->text.size(), platform::accessibility::selection_limit);
    EXPECT_EQ(read->end - read->start, 70000);
}

TEST_F(AccessibilityGuiTest, the_paste_observer_sees_the_text_arrive_in_the_same_field) {
    TargetApp app(true);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.show());
    ASSERT_TRUE(app.tell("focus entry"));
    ASSERT_TRUE(app.tell("select 6 11"));
    ASSERT_EQ(wait_for_focus(app.pid, FocusKind::field).kind, FocusKind::field);
    auto baseline = accessibility->observe(app.pid, "there");
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->expected, "hello there");
    EXPECT_FALSE(accessibility->arrived(app.pid, *baseline));

    ASSERT_TRUE(app.tell("set hello there"));
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        arrived = accessibility->arrived(app.pid, *baseline);
        if (!arrived) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(arrived);

    // The same text in another field is no arrival, and a password field is never watched.
    ASSERT_TRUE(app.tell("focus password"));
    ASSERT_EQ(wait_for_focus(app.pid, FocusKind::password).kind, FocusKind::password);
    EXPECT_FALSE(accessibility->arrived(app.pid, *baseline));
    EXPECT_FALSE(accessibility->observe(app.pid, "x"));
}

}  // namespace
