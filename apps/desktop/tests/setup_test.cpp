#include "shell/setup.h"

#include "app_support.h"
#include "startup_log_support.h"
#include "lib/router.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sstream>

namespace shell {
namespace {

using platform::testing::file_content;
using platform::testing::put_file;

using testing::log_texts;

class Setup : public ::testing::Test, protected testing::AppFixture {
protected:
    Setup() { std::filesystem::create_directories(root / "Data"); }

    SetupInputs inputs(LaunchFlags flags = {}) {
        return SetupInputs{capture_without_recorder(root / "Data" / "native-recordings"), root / "Data", root.path(),
                           http::Router::answering([](http::Request) -> rt::Task<http::Response> {
                               co_return http::Response::with_status(200);
                           }),
                           flags};
    }
};

TEST_F(Setup, takes_the_lease_registers_the_shell_and_creates_the_three_windows) {
    ASSERT_TRUE(setup(app, inputs()));
    EXPECT_EQ(log_texts(root.path()),
              (std::vector<std::string>{"data lease acquired", "saved jobs ready", "panel build starting",
                                        "panel build returned", "main window and panel created", "setup complete"}));
    EXPECT_EQ(fake.created_order, (std::vector<std::string>{"main", "overlay", "tray-menu"}));
    const auto state = app.state.try_get<Shell>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->data_lease.is_held());
    EXPECT_EQ(state->root, root.path());

    const auto& main = fake.window("main")->options();
    EXPECT_EQ(main.url, "sorvane://localhost/index.html");
    EXPECT_EQ(main.title, "Velloran Sorvane");
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
    EXPECT_EQ(main.size, (platform::shell::Size{1120, 800}));
    EXPECT_EQ(main.min_size, (platform::shell::Size{760, 560}));
    EXPECT_EQ(main.data_dir, root / "webview-main");
    EXPECT_TRUE(std::filesystem::is_directory(root / "webview-main"));

    const auto& overlay = fake.window("overlay")->options();
    EXPECT_EQ(overlay.url, "sorvane://localhost/desktop-overlay.html");
    EXPECT_EQ(overlay.title, "Velloran Sorvane recording");
    EXPECT_FALSE(overlay.decorations);
    EXPECT_TRUE(overlay.always_on_top);
    EXPECT_FALSE(overlay.accepts_focus);
    EXPECT_FALSE(overlay.visible);
    EXPECT_NE(overlay.data_dir, main.data_dir);
    EXPECT_EQ(overlay.data_dir, root / "webview-overlay");
    // Opaque in the panel's colour and without a shadow: no compositor is needed.
    EXPECT_FALSE(overlay.transparent);
    EXPECT_FALSE(overlay.shadow);
    EXPECT_EQ(overlay.background, (platform::shell::Color{8, 9, 11, 255}));
    EXPECT_EQ(overlay.init_script, "window.tamblePanelOpaque = true;");

    const auto& tray = fake.window("tray-menu")->options();
    EXPECT_EQ(tray.url, "sorvane://localhost/desktop-tray.html");
    EXPECT_EQ(tray.title, "Velloran Sorvane menu");
    EXPECT_EQ(tray.size, (platform::shell::Size{260, 320}));
    EXPECT_FALSE(tray.resizable);
    EXPECT_FALSE(tray.decorations);
    EXPECT_TRUE(tray.transparent);
    EXPECT_TRUE(tray.always_on_top);
    EXPECT_FALSE(tray.visible);
    EXPECT_TRUE(tray.focused);
}

TEST_F(Setup, launch_flags_decide_whether_the_main_window_shows_and_takes_the_focus) {
    struct Case {
        LaunchFlags flags;
        bool visible;
        bool focused;
    };
    const Case cases[] = {
        {{true, false, false}, false, false},
        {{false, true, false}, true, false},
        {{false, false, true}, false, false},
    };
    for (const auto& c : cases) {
        platform::testing::FakeApplication other;
        App fresh(runtime.executor(), make_app_context(pages_table));
        fresh.shell = &other;
        platform::testing::ScratchDir dir;
        std::filesystem::create_directories(dir / "Data");
        SetupInputs in = inputs(c.flags);
        in.root = dir.path();
        in.data_dir = dir / "Data";
        ASSERT_TRUE(setup(fresh, std::move(in)));
        EXPECT_EQ(other.window("main")->options().visible, c.visible);
        EXPECT_EQ(other.window("main")->options().focused, c.focused);
    }
}

TEST_F(Setup, a_probe_run_stops_after_the_panel_with_three_lines_of_its_own) {
    int probes = 0, trays = 0;
    app.hooks.start_probe = [&](App&) { ++probes; };
    app.hooks.install_tray = [&](App&) -> base::Expected<bool, std::string> { return ++trays, true; };
    ASSERT_TRUE(setup(app, inputs({false, false, true})));
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(trays, 0);
    EXPECT_EQ(fake.created_order, (std::vector<std::string>{"main", "overlay"}));
    EXPECT_EQ(log_texts(root.path()),
              (std::vector<std::string>{"data lease acquired", "saved jobs ready", "panel build starting",
                                        "panel build returned", "main window and panel created"}));
    EXPECT_TRUE(app.state.try_get<Shell>()->probe);
}

TEST_F(Setup, a_second_holder_of_the_lease_stops_before_the_shell_exists) {
    auto held = platform::files::try_lock_exclusive(root / "Data" / "desktop.lock");
    ASSERT_TRUE(held);
    const auto done = setup(app, inputs());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Velloran Sorvane data is already in use.");
    EXPECT_FALSE(app.state.try_get<Shell>());
    EXPECT_TRUE(fake.created_order.empty());
    EXPECT_FALSE(std::filesystem::exists(root / "State" / "startup.log"));
}

TEST_F(Setup, a_damaged_system_settings_file_is_set_aside_and_the_start_goes_on) {
    std::filesystem::create_directories(root / "State");
    put_file(root / "State" / "system.json", R"({"sounds":true,"volume":3})");
    ASSERT_TRUE(setup(app, inputs()));
    EXPECT_EQ(app.state.try_get<Shell>()->system.get(), system::Settings{});
    EXPECT_EQ(platform::testing::file_content(root / "State" / "system.json.corrupt"), R"({"sounds":true,"volume":3})");
    EXPECT_FALSE(fake.created_order.empty());
}

TEST_F(Setup, a_system_settings_file_that_cannot_be_read_stops_before_any_window) {
    std::filesystem::create_directories(root / "State" / "system.json");
    const auto done = setup(app, inputs());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Cannot read system settings.");
    EXPECT_TRUE(fake.created_order.empty());
    // The lease went with the failed step.
    EXPECT_TRUE(platform::files::try_lock_exclusive(root / "Data" / "desktop.lock"));
}

TEST_F(Setup, reads_the_system_settings_into_the_shell) {
    std::filesystem::create_directories(root / "State");
    put_file(root / "State" / "system.json", R"({"sounds":true})");
    ASSERT_TRUE(setup(app, inputs()));
    EXPECT_EQ(app.state.try_get<Shell>()->system.get(), (system::Settings{false, true, false}));
}

TEST_F(Setup, failing_steps_give_their_sentences) {
    struct Case {
        const char* name;
        std::function<void(SubsystemHooks&)> arrange;
        std::string_view sentence;
        std::size_t windows;
    };
    const Case cases[] = {
        {"preferences", [](SubsystemHooks& h) { h.load_preferences = [](auto&) { return base::Expected<preferences::Preferences, std::string>(base::fail(std::string("Invalid desktop preferences."))); }; },
         "Invalid desktop preferences.", 0},
        {"saved jobs", [](SubsystemHooks& h) { h.open_saved_jobs = [] { return base::Expected<void, std::string>(base::fail(std::string("disk"))); }; },
         saved_jobs_failed_message, 0},
        {"subscription", [](SubsystemHooks& h) { h.relay_job_status = [](App&) { return base::Expected<void, std::string>(base::fail(std::string("ring"))); }; },
         subscribe_failed_message, 2},
        {"tray", [](SubsystemHooks& h) { h.install_tray = [](App&) { return base::Expected<bool, std::string>(base::fail(std::string("Tray failed."))); }; },
         "Tray failed.", 3},
        {"input", [](SubsystemHooks& h) { h.spawn_input_threads = [](App&) { return base::Expected<void, std::string>(base::fail(std::string("Keyboard observer already started."))); }; },
         "Keyboard observer already started.", 3},
    };
    for (const auto& c : cases) {
        platform::testing::FakeApplication other;
        App fresh(runtime.executor(), make_app_context(pages_table));
        fresh.shell = &other;
        c.arrange(fresh.hooks);
        platform::testing::ScratchDir dir;
        std::filesystem::create_directories(dir / "Data");
        SetupInputs in = inputs();
        in.root = dir.path();
        in.data_dir = dir / "Data";
        const auto done = setup(fresh, std::move(in));
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error(), c.sentence) << c.name;
        EXPECT_EQ(other.created_order.size(), c.windows) << c.name;
        EXPECT_EQ(log_texts(dir.path()).back() == "setup complete", false) << c.name;
    }
}

TEST_F(Setup, runs_the_later_subsystems_in_their_order_and_logs_an_installed_tray) {
    std::vector<std::string> order;
    auto note = [&order](std::string step) { order.push_back(std::move(step)); };
    app.hooks.load_preferences = [&](const std::filesystem::path&) { note("preferences"); return base::Expected<preferences::Preferences, std::string>(); };
    app.hooks.spawn_cue_worker = [&](App&) { note("cues"); };
    app.hooks.spawn_ducking_thread = [&](App&, const std::filesystem::path& file) {
        EXPECT_EQ(file, root / "State" / "ducking-recovery.json");
        note("ducking");
    };
    app.hooks.start_account_service = [&](App& a, const std::filesystem::path&) {
        EXPECT_TRUE(a.state.try_get<Shell>());
        note("account");
    };
    app.hooks.start_history_background = [&](App&, const std::filesystem::path&) { note("history"); };
    app.hooks.open_saved_jobs = [&] { note("jobs"); return base::Expected<void, std::string>(); };
    app.hooks.reconcile_saved_context = [&](App&, std::uint64_t) { note("reconcile"); };
    app.hooks.relay_job_status = [&](App&) { note("relay"); return base::Expected<void, std::string>(); };
    app.hooks.start_panel_watchdog = [&](App&) { note("watchdog"); };
    app.hooks.relay_status_events = [&](App&) { note("status"); };
    app.hooks.place_panel = [&](App& a) {
        EXPECT_TRUE(a.shell->find_window("tray-menu"));
        note("place");
    };
    app.hooks.install_tray = [&](App&) { note("tray"); return base::Expected<bool, std::string>(true); };
    app.hooks.register_mode_shortcuts = [&](App&) { note("modes"); return std::optional<std::string>(); };
    app.hooks.spawn_input_threads = [&](App&) { note("input"); return base::Expected<void, std::string>(); };
    app.hooks.register_recording_shortcuts = [&](App&) { note("shortcuts"); return base::Expected<void, std::string>(); };
    ASSERT_TRUE(setup(app, inputs()));
    EXPECT_EQ(order, (std::vector<std::string>{"preferences", "cues", "ducking", "account", "history", "jobs",
                                               "reconcile", "relay", "watchdog", "status", "place", "tray", "modes",
                                               "input", "shortcuts"}));
    const auto lines = log_texts(root.path());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "tray installed");
    EXPECT_EQ(lines.back(), "setup complete");
}

TEST_F(Setup, places_the_panel_centred_24_pixels_above_the_bottom_of_the_monitor_area) {
    EXPECT_EQ(initial_panel_position({0, 0, 1920, 1040}, {5, 5, 112, 44}), (platform::shell::Rect{904, 972, 112, 44}));
    EXPECT_EQ(initial_panel_position({1920, 100, 1281, 900}, {0, 0, 112, 44}), (platform::shell::Rect{2504, 932, 112, 44}));
}

}  // namespace
}  // namespace shell
