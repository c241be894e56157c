#include "shell/panel/recovery.h"
#include "shell/panel/surface.h"
#include "shell/panel/watchdog.h"

#include "panel_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace shell::panel {
namespace {

using namespace std::chrono_literals;

class PanelWatchdog : public ::testing::Test, protected testing::PanelFixture {
protected:
    PanelWatchdog() {
        set_snapshot("capturing");
        panel->show();
        panel->calls.clear();
    }

    // One cycle at `at` seconds, with the main loop's share of it.
    void cycle_at(int at) {
        clock = start + std::chrono::seconds(at);
        watchdog_cycle(app);
        run();
    }

    // The nonce of the last health check the page received, 0 for none.
    std::uint64_t last_check() const {
        const auto checks = emitted("tamble-panel-sync");
        if (checks.empty()) return 0;
        return nlohmann::json::parse(checks.back())["nonce"].get<std::uint64_t>();
    }

    void answer(std::uint64_t nonce) {
        note_alive(app, nonce);
        run();
    }

    panel::Clock::time_point start = clock;
};

TEST_F(PanelWatchdog, a_silent_page_is_reloaded_then_destroyed_and_built_again) {
    for (int at = 0; at <= 6; at += 2) {
        cycle_at(at);
        EXPECT_EQ(last_check(), 1u) << "the same check is sent again at " << at << " s";
    }
    EXPECT_EQ(emitted("tamble-panel-sync").size(), 4u);
    cycle_at(8);
    EXPECT_EQ(recorded(), std::vector<std::string>{"unresponsive_reload"});
    EXPECT_EQ(std::count(panel->calls.begin(), panel->calls.end(), "reload"), 1);

    for (int at = 10; at <= 16; at += 2) {
        cycle_at(at);
        EXPECT_EQ(last_check(), 2u) << at;
    }
    cycle_at(18);
    EXPECT_TRUE(panel->destroyed);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"unresponsive_reload", "unresponsive_destroy"}));

    fake.remove_window("overlay");
    cycle_at(20);
    EXPECT_EQ(std::count(fake.created_order.begin(), fake.created_order.end(), "overlay"), 2);
    EXPECT_EQ(recorded().back(), "missing_window_recreate");
    ASSERT_NE(fake.window("overlay"), nullptr);
    EXPECT_EQ(fake.window("overlay")->options().init_script, "window.tamblePanelOpaque = true;");
}

TEST_F(PanelWatchdog, a_page_that_answers_is_never_recovered_and_each_check_is_new) {
    for (int at = 0; at <= 20; at += 2) {
        cycle_at(at);
        EXPECT_EQ(last_check(), static_cast<std::uint64_t>(at / 2 + 1));
        {
            // The page paints the check's colour, then answers.
            std::lock_guard lock(probe->mutex);
            probe->screen = challenge_colour(last_check());
        }
        answer(last_check());
    }
    const auto reasons = recorded();
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "unresponsive_reload"), 0);
    EXPECT_EQ(std::count(panel->calls.begin(), panel->calls.end(), "reload"), 0);
    EXPECT_EQ(emitted("tamble-panel-checked").size(), 11u);
}

TEST_F(PanelWatchdog, a_page_whose_surface_stays_blank_carries_the_blank_surface_names) {
    panel->presenting = false;  // the page answers, but its view shows nothing
    cycle_at(0);
    answer(1);
    EXPECT_EQ(recorded(), std::vector<std::string>{"presentation_challenge_missing"});
    for (int at = 2; at <= 8; at += 2) cycle_at(at);
    for (int at = 10; at <= 18; at += 2) cycle_at(at);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"presentation_challenge_missing", "blank_surface_reload",
                                                    "blank_surface_destroy"}));
}

TEST_F(PanelWatchdog, a_gap_over_5_s_between_cycles_drops_the_check_and_does_not_count) {
    cycle_at(0);
    EXPECT_EQ(last_check(), 1u);
    cycle_at(7);  // the computer slept
    EXPECT_EQ(last_check(), 2u);
    for (int at = 9; at <= 13; at += 2) cycle_at(at);
    EXPECT_TRUE(recorded().empty()) << "6 s of silence since the gap";
    cycle_at(15);
    EXPECT_EQ(recorded(), std::vector<std::string>{"unresponsive_reload"});
}

TEST_F(PanelWatchdog, a_quit_pauses_it_and_an_abandoned_quit_lets_it_go_on) {
    cycle_at(0);
    shell->quitting = true;
    for (int at = 2; at <= 20; at += 2) cycle_at(at);
    EXPECT_EQ(emitted("tamble-panel-sync").size(), 1u);
    EXPECT_TRUE(recorded().empty());
    shell->quitting = false;
    cycle_at(22);
    EXPECT_EQ(emitted("tamble-panel-sync").size(), 2u);
    EXPECT_EQ(last_check(), 2u) << "the long pause dropped the old check";
    EXPECT_TRUE(recorded().empty());
}

TEST_F(PanelWatchdog, the_running_task_survives_an_abandoned_quit) {
    panel::panel_state(app)->services.now = [] { return panel::Clock::now(); };
    start_watchdog(app);
    shell->quitting = true;
    panel::panel_state(app)->wake.notify_one();
    std::this_thread::sleep_for(100ms);
    run();
    EXPECT_TRUE(emitted("tamble-panel-sync").empty());
    shell->quitting = false;
    panel::panel_state(app)->wake.notify_one();
    for (int i = 0; i < 300 && emitted("tamble-panel-sync").empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        run();
    }
    EXPECT_FALSE(emitted("tamble-panel-sync").empty());
    EXPECT_EQ(recorded().front(), "watchdog_started");
    runtime.stop();
}

TEST_F(PanelWatchdog, the_running_task_looks_again_each_period_without_being_woken) {
    panel::panel_state(app)->services.now = [] { return panel::Clock::now(); };
    panel::panel_state(app)->services.watchdog_period = 20ms;
    start_watchdog(app);
    for (int i = 0; i < 500 && emitted("tamble-panel-sync").size() < 3; ++i) {
        std::this_thread::sleep_for(5ms);
        run();
    }
    EXPECT_GE(emitted("tamble-panel-sync").size(), 3u);
    EXPECT_EQ(last_check(), 1u) << "the unanswered check is sent again";
    runtime.stop();
}

TEST_F(PanelWatchdog, nothing_is_touched_while_no_dictation_wants_the_panel) {
    set_snapshot("idle");
    for (int at = 0; at <= 10; at += 2) cycle_at(at);
    shell->session_snapshot.set(std::nullopt);
    cycle_at(12);
    EXPECT_TRUE(panel->emitted.empty());
    EXPECT_TRUE(panel->calls.empty());
    fake.remove_window("overlay");
    cycle_at(14);
    EXPECT_EQ(fake.created_order.size(), 1u) << "not rebuilt while not wanted";
}

TEST_F(PanelWatchdog, a_hidden_panel_is_shown_again_and_a_covered_one_raised) {
    panel->hide();
    cycle_at(0);
    EXPECT_TRUE(panel->is_visible());
    EXPECT_EQ(recorded(), std::vector<std::string>{"restore_visibility"});

    {
        std::lock_guard lock(probe->mutex);
        probe->above[*panel->native] = {{0x5000001, {800, 900, 400, 200}, false}};
    }
    panel->calls.clear();
    cycle_at(2);
    EXPECT_EQ(std::count(panel->calls.begin(), panel->calls.end(), "raise_above"), 1);
    EXPECT_EQ(recorded().back(), "topmost_order_restored");

    // A window on another desktop covers nothing.
    {
        std::lock_guard lock(probe->mutex);
        probe->above[*panel->native] = {{0x5000001, {800, 900, 400, 200}, true}};
    }
    const auto before = recorded().size();
    cycle_at(4);
    EXPECT_EQ(recorded().size(), before);
}

class PanelCheck : public PanelWatchdog {
protected:
    void pend(std::uint64_t nonce, std::uint32_t recoveries = 0) {
        panel::panel_state(app)->health.with([&](PanelHealth& health) {
            health.pending_nonce = nonce;
            health.next_nonce = nonce;
            health.recoveries = recoveries;
        });
    }
    PanelHealth health() { return panel::panel_state(app)->health.get(); }
    void screen(std::optional<platform::shell::Color> colour) {
        std::lock_guard lock(probe->mutex);
        probe->screen = colour;
    }
};

TEST_F(PanelCheck, the_sample_tells_seen_missing_and_undetermined) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Presentation sample;
    };
    const Case cases[] = {
        {"the colour is on the screen", [] {}, Presentation::seen},
        {"another colour", [this] { screen(platform::shell::Color{1, 2, 3, 255}); }, Presentation::missing},
        {"the view presents nothing", [this] { panel->presenting = false; }, Presentation::missing},
        {"too small", [this] { panel->outer.width = 10; }, Presentation::missing},
        {"covered at both points", [this] { probe->windows_at = {{panel->outer, 0x5000001}}; }, Presentation::undetermined},
        {"the screen cannot be read", [this] { screen(std::nullopt); }, Presentation::undetermined},
        {"hidden", [this] { panel->hide(); }, Presentation::undetermined},
        {"no window id", [this] { panel->native.reset(); }, Presentation::undetermined},
    };
    for (const auto& c : cases) {
        panel->show();
        panel->presenting = true;
        panel->native = 0x4000001;
        panel->outer = {904, 972, 112, 44};
        probe->windows_at = {{panel->outer, *panel->native}};
        screen(challenge_colour(300));
        c.arrange();
        EXPECT_EQ(sample_presentation(app, *panel, 300), c.sample) << c.name;
    }
}

TEST_F(PanelCheck, the_challenge_colour_follows_the_low_byte) {
    EXPECT_EQ(challenge_colour(0), (platform::shell::Color{128, 32, 128, 255}));
    EXPECT_EQ(challenge_colour(0xFF), (platform::shell::Color{240, 144, 224, 255}));
    EXPECT_EQ(challenge_colour(0x1FF), challenge_colour(0xFF));
    EXPECT_EQ(challenge_colour(0x4B), (platform::shell::Color{128 + 3 * 16, 32 + 1 * 16, 128 + 1 * 32, 255}));
}

TEST_F(PanelCheck, a_seen_answer_ends_the_escalation) {
    pend(4, 1);
    screen(challenge_colour(4));
    answer(4);
    EXPECT_EQ(health().pending_nonce, std::nullopt);
    EXPECT_EQ(health().recoveries, 0u);
    EXPECT_EQ(recorded(), std::vector<std::string>{"presentation_challenge_recovered"});
    EXPECT_EQ(emitted("tamble-panel-checked"), std::vector<std::string>{R"({"nonce":4})"});
}

TEST_F(PanelCheck, two_missing_answers_write_one_record_and_keep_the_check) {
    pend(4);
    screen(platform::shell::Color{1, 2, 3, 255});
    answer(4);
    answer(4);
    EXPECT_EQ(health().pending_nonce, 4u);
    EXPECT_TRUE(health().blank_surface);
    EXPECT_EQ(recorded(), std::vector<std::string>{"presentation_challenge_missing"});
}

TEST_F(PanelCheck, an_undetermined_answer_only_ends_the_check) {
    pend(4, 1);
    screen(std::nullopt);
    answer(4);
    EXPECT_EQ(health().pending_nonce, std::nullopt);
    EXPECT_EQ(health().recoveries, 1u);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(PanelCheck, an_old_nonce_changes_nothing_but_is_still_confirmed) {
    pend(4, 1);
    const auto before = health();
    answer(3);
    EXPECT_EQ(health(), before);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(emitted("tamble-panel-checked"), std::vector<std::string>{R"({"nonce":3})"});
}

TEST(PanelVisibility, only_a_change_of_the_wanted_visibility_wakes_the_watchdog) {
    PanelHealth health;
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(note_seen(health, t0, true));
    EXPECT_FALSE(note_seen(health, t0 + 1s, true));
    EXPECT_TRUE(note_seen(health, t0 + 2s, false));
    health.pending_nonce = 9;
    EXPECT_TRUE(note_seen(health, t0 + 3s, true));
    EXPECT_EQ(health.unanswered, Clock::duration{}) << "hidden time does not count";
    EXPECT_FALSE(note_seen(health, t0 + 5s, true));
    EXPECT_EQ(health.unanswered, Clock::duration(2s));
    EXPECT_TRUE(note_seen(health, t0 + 6s, false));
    EXPECT_EQ(health.pending_nonce, std::nullopt) << "a hidden panel has no check";
}

}  // namespace
}  // namespace shell::panel
