#include "shell/window_place/window_place.h"

#include "app_support.h"
#include "runtime/sync.h"
#include "shell/preferences/colour.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace shell {
namespace {

using platform::shell::Monitor;
using platform::shell::Rect;
using window_place::Fitted;
using window_place::Frame;
using window_place::Memory;

Monitor place_monitor(Rect work_area, double scale = 1.0) {
    Monitor monitor;
    monitor.geometry = work_area;
    monitor.work_area = work_area;
    monitor.scale = scale;
    return monitor;
}

TEST(FitFrame, places_a_saved_frame_on_the_monitor_that_shows_it) {
    const Monitor full_hd = place_monitor({0, 0, 1920, 1080});
    const Monitor left_of_it = place_monitor({-1920, 0, 1920, 1080});
    const Monitor under_a_top_panel = place_monitor({0, 30, 1920, 1050});
    const Monitor small_hidpi = place_monitor({0, 0, 1000, 700}, 1.5);
    const Monitor hidpi_right = place_monitor({1920, 0, 2560, 1440}, 2.0);
    struct Case {
        const char* name;
        Frame saved;
        std::vector<Monitor> monitors;
        std::optional<Fitted> expected;
    };
    const Case cases[] = {
        {"wholly on screen", {100, 80, 1200, 800}, {full_hd}, Fitted{{100, 80, 1200, 800}, 1.0}},
        {"no monitors", {100, 80, 1200, 800}, {}, std::nullopt},
        {"on a monitor no longer attached", {3000, 100, 1200, 800}, {full_hd}, std::nullopt},
        {"400 wide, 100 of it on the monitor", {1820, 100, 400, 600}, {full_hd}, std::nullopt},
        {"100 wide, all of it on the monitor", {1820, 100, 100, 600}, {full_hd}, Fitted{{1160, 100, 760, 600}, 1.0}},
        {"160 of the width on the monitor", {1760, 100, 1000, 600}, {full_hd}, Fitted{{920, 100, 1000, 600}, 1.0}},
        {"title strip half above the work area", {100, -16, 1200, 800}, {full_hd}, std::nullopt},
        {"title strip under a top panel", {100, 10, 1200, 800}, {under_a_top_panel}, std::nullopt},
        {"title strip just inside below a top panel", {100, 30, 1200, 800}, {under_a_top_panel},
         Fitted{{100, 30, 1200, 800}, 1.0}},
        {"hanging past the right edge", {1500, 100, 800, 600}, {full_hd}, Fitted{{1120, 100, 800, 600}, 1.0}},
        {"hanging past the bottom edge", {100, 900, 800, 600}, {full_hd}, Fitted{{100, 480, 800, 600}, 1.0}},
        {"larger than the work area", {50, 40, 2500, 1400}, {full_hd}, Fitted{{0, 0, 1920, 1080}, 1.0}},
        {"too small: grown to the minimum", {10, 10, 300, 200}, {full_hd}, Fitted{{10, 10, 760, 560}, 1.0}},
        {"too small at scale 1.5", {0, 0, 500, 300}, {place_monitor({0, 0, 1920, 1080}, 1.5)},
         Fitted{{0, 0, 1140, 840}, 1.5}},
        {"minimum bounded by a small work area", {0, 0, 500, 300}, {small_hidpi}, Fitted{{0, 0, 1000, 700}, 1.5}},
        {"on the monitor left of the primary", {-1800, 50, 900, 700}, {full_hd, left_of_it},
         Fitted{{-1800, 50, 900, 700}, 1.0}},
        {"spanning two monitors: the larger share", {1700, 100, 1200, 800}, {full_hd, hidpi_right},
         Fitted{{1920, 100, 1520, 1120}, 2.0}},
        {"spanning two monitors: the larger share first", {1000, 100, 1200, 800}, {full_hd, hidpi_right},
         Fitted{{720, 100, 1200, 800}, 1.0}},
        {"equal shares: the later monitor", {1320, 100, 1200, 800}, {full_hd, hidpi_right},
         Fitted{{1920, 100, 1520, 1120}, 2.0}},
        {"equal shares, listed the other way", {1320, 100, 1200, 800}, {hidpi_right, full_hd},
         Fitted{{720, 100, 1200, 800}, 1.0}},
        {"a monitor without a usable scale", {10, 10, 300, 200}, {place_monitor({0, 0, 1920, 1080}, 0.0)},
         Fitted{{10, 10, 760, 560}, 1.0}},
        {"far beyond 32-bit sums", {2147483000, 2147483000, 4294967295u, 4294967295u}, {full_hd}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto fitted = window_place::fit_frame(c.saved, c.monitors);
        EXPECT_EQ(fitted, c.expected) << c.name;
    }
}

TEST(HexColour, reads_the_four_lengths_and_nothing_else) {
    using preferences::HexColour;
    struct Case {
        const char* text;
        std::optional<HexColour> expected;
    };
    const Case cases[] = {
        {"#f80", HexColour{255, 136, 0, 255}},
        {"#F80c", HexColour{255, 136, 0, 204}},
        {"#102a3B", HexColour{16, 42, 59, 255}},
        {"#102a3b80", HexColour{16, 42, 59, 128}},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"f80", std::nullopt},
        {"#f8", std::nullopt},
        {"#f8000", std::nullopt},
        {"#f800000", std::nullopt},
        {"#f80000000", std::nullopt},
        {"#g80", std::nullopt},
        {"# f80", std::nullopt},
        {"#+f8000", std::nullopt},
        {"##f80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(preferences::parse_hex_colour(c.text), c.expected) << c.text;
}

TEST(WindowMemoryFile, gives_nothing_for_a_missing_broken_or_foreign_file) {
    platform::testing::ScratchDir dir;
    const auto path = dir / "window.json";
    EXPECT_FALSE(window_place::load_memory(path));
    for (const char* text : {"", "[]", "{", R"({"frame":{"x":1}})", R"({"frame":{"x":1,"y":2,"width":-3,"height":4}})"}) {
        platform::testing::put_file(path, text);
        EXPECT_FALSE(window_place::load_memory(path)) << text;
    }
    platform::testing::put_file(path, R"({"frame":{"x":-5,"y":2,"width":800,"height":600},"maximized":true,"background":"#123"})");
    EXPECT_EQ(window_place::load_memory(path), (Memory{Frame{-5, 2, 800, 600}, true, "#123"}));
}

// A save waits for `gate` in place of its 600 ms; closing the gate ends every wait at once.
rt::Task<void> wait_for_gate(std::shared_ptr<rt::Semaphore> gate) { (void)co_await gate->acquire(); }

class WindowPlace : public ::testing::Test, protected testing::AppFixture {
protected:
    WindowPlace() {
        window_place::SaveServices services;
        services.sleep = [gate = gate](std::chrono::steady_clock::duration) { return wait_for_gate(gate); };
        services.write = [this](const std::filesystem::path& path, const Memory& memory) -> base::Expected<void, std::string> {
            std::lock_guard lock(mutex);
            written.push_back(memory);
            paths.push_back(path);
            if (refuse_writes) return base::fail(std::string("disk full"));
            return {};
        };
        services.ended = [this](bool) {
            std::lock_guard lock(mutex);
            ++ended;
            changed.notify_all();
        };
        window_place::install_window_place(app, std::move(services));
        fake.monitor_list = {place_monitor({0, 0, 1920, 1080})};
        (void)fake.create_window({.label = "main"});
        main = fake.window("main");
        main->has_outer = true;
        main->outer = {100, 80, 1202, 830};
        main->inner = platform::shell::Size{1200, 800};
    }
    ~WindowPlace() override { gate->close(); }

    platform::shell::WindowOptions restored() {
        platform::shell::WindowOptions options;
        window_place::restore(app, options, root.path());
        return options;
    }
    // Opens the gate and waits until `saves` scheduled saves have ended.
    std::vector<Memory> saves_after(int saves) {
        gate->close();
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended >= saves; }));
        return written;
    }

    std::shared_ptr<rt::Semaphore> gate = std::make_shared<rt::Semaphore>(0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Memory> written;
    std::vector<std::filesystem::path> paths;
    int ended = 0;
    std::atomic<bool> refuse_writes{false};
    platform::testing::FakeWindow* main = nullptr;
};

TEST_F(WindowPlace, a_saved_frame_opens_where_it_was_in_logical_pixels) {
    fake.monitor_list = {place_monitor({0, 0, 1920, 1080}), place_monitor({1920, 0, 2880, 1620}, 1.5)};
    std::filesystem::create_directories(root / "State");
    platform::testing::put_file(root / "State" / "window.json",
                                R"({"frame":{"x":2220,"y":150,"width":1500,"height":900},"maximized":true,"background":"#1e2a3b"})");
    const auto options = restored();
    EXPECT_EQ(options.position, (platform::shell::Point{1480, 100}));
    EXPECT_EQ(options.size, (platform::shell::Size{1000, 600}));
    EXPECT_EQ(options.min_size, (platform::shell::Size{760, 560}));
    EXPECT_EQ(options.background, (platform::shell::Color{30, 42, 59, 255}));
}

TEST_F(WindowPlace, without_a_fitting_frame_it_opens_at_the_default_size_where_the_system_puts_it) {
    std::filesystem::create_directories(root / "State");
    const char* files[] = {nullptr, "not json", R"({"frame":null,"background":"blue"})",
                           R"({"frame":{"x":-20000,"y":-20000,"width":900,"height":700}})"};
    for (const char* file : files) {
        if (file) platform::testing::put_file(root / "State" / "window.json", file);
        const auto options = restored();
        EXPECT_EQ(options.size, (platform::shell::Size{1120, 800})) << (file ? file : "no file");
        EXPECT_FALSE(options.position) << (file ? file : "no file");
        EXPECT_FALSE(options.background) << (file ? file : "no file");
        EXPECT_EQ(options.min_size, (platform::shell::Size{760, 560}));
    }
}

TEST_F(WindowPlace, ten_moves_in_a_burst_are_written_once_with_the_last_frame) {
    restored();
    for (int i = 0; i < 10; ++i) {
        main->outer.x = 100 + i;
        window_place::remember(app, *main);
    }
    const auto saves = saves_after(10);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (Memory{Frame{109, 80, 1200, 800}, false, std::nullopt}));
    EXPECT_EQ(paths[0], root / "State" / "window.json");
}

TEST_F(WindowPlace, a_failed_write_is_dropped_and_the_next_change_writes_again) {
    restored();
    refuse_writes = true;
    window_place::remember(app, *main);
    ASSERT_EQ(saves_after(1).size(), 1u);
    refuse_writes = false;
    main->outer.y = 300;
    window_place::remember(app, *main);
    const auto saves = saves_after(2);
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[1].frame, (Frame{100, 300, 1200, 800}));
}

TEST_F(WindowPlace, a_maximized_window_keeps_its_last_normal_frame) {
    restored();
    window_place::remember(app, *main);
    main->maximized = true;
    main->outer = {0, 0, 1920, 1080};
    main->inner = platform::shell::Size{1920, 1050};
    window_place::remember(app, *main);
    auto saves = saves_after(2);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (Memory{Frame{100, 80, 1200, 800}, true, std::nullopt}));
}

TEST_F(WindowPlace, changes_before_restore_or_while_minimized_or_unreadable_are_not_taken) {
    window_place::remember(app, *main);
    window_place::set_background(app, "#123456");
    restored();
    main->minimized = true;
    main->outer.x = 500;
    window_place::remember(app, *main);
    main->minimized = false;
    main->outer.x = 600;
    main->inner.reset();
    window_place::remember(app, *main);
    // A maximized window records no frame of its own: what it keeps is what was taken before.
    main->maximized = true;
    window_place::remember(app, *main);
    const auto saves = saves_after(1);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (Memory{std::nullopt, true, std::nullopt}));
    // The colour given before restore still reached the window.
    fake.run_posted();
    EXPECT_EQ(main->background, (platform::shell::Color{0x12, 0x34, 0x56, 255}));
}

TEST_F(WindowPlace, the_theme_colour_paints_the_window_and_is_remembered_once) {
    restored();
    window_place::set_background(app, "blue");
    fake.run_posted();
    EXPECT_FALSE(main->background);
    window_place::set_background(app, "#1e2a3b80");
    window_place::set_background(app, "#1e2a3b80");
    fake.run_posted();
    // The window is always painted opaque.
    EXPECT_EQ(main->background, (platform::shell::Color{30, 42, 59, 255}));
    const auto saves = saves_after(1);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (Memory{std::nullopt, false, "#1e2a3b80"}));
}

TEST(WindowPlaceFile, the_placement_is_written_to_the_state_folder_in_record_order) {
    testing::AppFixture fixture;
    auto gate = std::make_shared<rt::Semaphore>(0);
    gate->close();
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    window_place::SaveServices services;
    services.sleep = [gate](std::chrono::steady_clock::duration) { return wait_for_gate(gate); };
    services.ended = [&](bool) {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    };
    window_place::install_window_place(fixture.app, std::move(services));
    std::filesystem::create_directories(fixture.root / "State");
    platform::shell::WindowOptions options;
    window_place::restore(fixture.app, options, fixture.root.path());
    (void)fixture.fake.create_window({.label = "main"});
    auto* window = fixture.fake.window("main");
    window->has_outer = true;
    window->outer = {-40, 25, 900, 700};
    window->inner = platform::shell::Size{880, 660};
    window_place::remember(fixture.app, *window);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended; }));
    }
    EXPECT_EQ(platform::testing::file_content(fixture.root / "State" / "window.json"),
              R"({"frame":{"x":-40,"y":25,"width":880,"height":660},"maximized":false,"background":null})");
}

}  // namespace
}  // namespace shell
