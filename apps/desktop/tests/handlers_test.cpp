#include "shell/handlers.h"

#include "app_support.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;

class Handlers : public ::testing::Test, protected testing::AppFixture {
protected:
    Handlers() {
        for (const char* label : {"main", "overlay", "tray-menu"}) fake.create_window({.label = label});
    }
    bool event(const char* label, WindowEventKind kind, bool focused = false) {
        WindowEvent e;
        e.kind = kind;
        e.focused = focused;
        return on_window_event(app, label, e);
    }
};

TEST_F(Handlers, a_main_page_load_before_setup_does_nothing) {
    on_page_load(app, {"main", "sorvane://localhost/index.html", true});
    EXPECT_TRUE(fake.window("overlay")->emitted.empty());
}

TEST_F(Handlers, a_main_page_that_starts_loading_meets_a_shell_without_session) {
    auto state = register_shell();
    state->session_snapshot.set(R"({"state":"capturing"})");
    state->pending_session_id.set("id");
    state->waiting_count = 3;
    state->shortcut_capture = true;
    state->history_reloading = true;
    std::vector<bool> captures;
    app.hooks.set_keyboard_capture = [&](bool active) { captures.push_back(active); };
    int notified = 0;
    app.hooks.notify_worker_and_tray = [&](App&, bool recording, bool cue) {
        EXPECT_FALSE(recording);
        EXPECT_FALSE(cue);
        ++notified;
    };

    on_page_load(app, {"main", "sorvane://localhost/index.html", true});

    EXPECT_FALSE(state->session_snapshot.get());
    EXPECT_FALSE(state->pending_session_id.get());
    EXPECT_EQ(state->waiting_count.load(), 0u);
    EXPECT_FALSE(state->shortcut_capture.load());
    EXPECT_FALSE(state->history_reloading.load());
    EXPECT_EQ(captures, std::vector<bool>{false});
    EXPECT_EQ(notified, 1);
    using Emitted = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(fake.window("overlay")->emitted, (Emitted{{"tamble-waiting", R"({"count":0})"}}));
}

TEST_F(Handlers, finished_loads_and_other_windows_leave_the_session_alone) {
    auto state = register_shell();
    state->waiting_count = 2;
    on_page_load(app, {"main", "sorvane://localhost/index.html", false});
    on_page_load(app, {"overlay", "sorvane://localhost/desktop-overlay.html", true});
    EXPECT_EQ(state->waiting_count.load(), 2u);
    EXPECT_TRUE(fake.window("overlay")->emitted.empty());
}

TEST_F(Handlers, closing_the_main_window_hides_it_and_keeps_the_program) {
    EXPECT_TRUE(event("main", WindowEventKind::close_requested));
    EXPECT_EQ(fake.window("main")->calls, std::vector<std::string>{"hide"});
    EXPECT_TRUE(event("overlay", WindowEventKind::close_requested));
    EXPECT_TRUE(fake.window("overlay")->calls.empty());
    EXPECT_FALSE(event("tray-menu", WindowEventKind::close_requested));
    EXPECT_FALSE(event("other", WindowEventKind::close_requested));
}

TEST_F(Handlers, a_main_window_that_closes_or_goes_ends_the_shortcut_capture) {
    auto state = register_shell();
    std::vector<bool> captures;
    app.hooks.set_keyboard_capture = [&](bool active) { captures.push_back(active); };
    EXPECT_TRUE(event("main", WindowEventKind::close_requested));
    EXPECT_TRUE(captures.empty()) << "no capture, nothing to end";
    for (auto kind : {WindowEventKind::close_requested, WindowEventKind::destroyed}) {
        state->shortcut_capture = true;
        captures.clear();
        (void)event("main", kind);
        EXPECT_FALSE(state->shortcut_capture.load()) << int(kind);
        EXPECT_EQ(captures, std::vector<bool>{false}) << int(kind);
    }
    state->shortcut_capture = true;
    captures.clear();
    (void)event("overlay", WindowEventKind::close_requested);
    EXPECT_TRUE(state->shortcut_capture.load()) << "only the main page captures";
}

TEST_F(Handlers, the_tray_menu_hides_when_it_loses_the_focus) {
    event("tray-menu", WindowEventKind::focused, true);
    EXPECT_TRUE(fake.window("tray-menu")->calls.empty());
    event("tray-menu", WindowEventKind::focused, false);
    EXPECT_EQ(fake.window("tray-menu")->calls, std::vector<std::string>{"hide"});
}

TEST_F(Handlers, placement_events_reach_their_subsystems) {
    int main_moves = 0, panel_refreshes = 0;
    app.hooks.remember_main_placement = [&](App&, platform::shell::Window& w) { main_moves += w.label() == "main"; };
    app.hooks.schedule_panel_refresh = [&](App&, platform::shell::Window& w) { panel_refreshes += w.label() == "overlay"; };
    event("main", WindowEventKind::moved);
    event("main", WindowEventKind::resized);
    event("overlay", WindowEventKind::resized);
    event("overlay", WindowEventKind::scale_factor_changed);
    EXPECT_EQ(main_moves, 2);
    EXPECT_EQ(panel_refreshes, 2);
}

TEST_F(Handlers, show_main_window_unminimises_shows_and_focuses_in_that_order) {
    show_main_window(app);
    EXPECT_EQ(fake.window("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

}  // namespace
}  // namespace shell
