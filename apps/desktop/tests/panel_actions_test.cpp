#include "shell/delivery/delivery.h"
#include "shell/delivery/targets.h"
#include "shell/panel/actions.h"
#include "shell/panel/recovery.h"
#include "shell/panel/surface.h"
#include "shell/shortcut/session.h"
#include "shell/shortcut/session_commands.h"

#include "panel_support.h"

#include <gtest/gtest.h>

namespace shell::panel {
namespace {

using testing::main_page;
using testing::overlay_page;

constexpr auto session_a = "11111111-1111-4111-8111-111111111111";
constexpr auto session_b = "33333333-3333-4333-8333-333333333333";
constexpr auto epoch = "22222222-2222-4222-8222-222222222222";

class PanelActions : public ::testing::Test, protected testing::PanelFixture {
protected:
    PanelActions() {
        register_panel_commands(app.commands);
        fake.create_window({.label = "main"});
    }
    platform::testing::CapturedReply act(std::string arguments) {
        return invoke("overlay", overlay_page, "overlay_action", std::move(arguments));
    }
    std::size_t count(std::string_view call) const {
        return static_cast<std::size_t>(std::count(panel->calls.begin(), panel->calls.end(), call));
    }
};

TEST_F(PanelActions, the_overlay_answers_alive_and_opens_the_main_window) {
    std::vector<std::uint64_t> nonces;
    app.hooks.note_panel_alive = [&](App&, std::uint64_t nonce) { nonces.push_back(nonce); };
    EXPECT_TRUE(act(R"({"action":"alive"})").ok);
    EXPECT_TRUE(act(R"({"action":"alive","nonce":7})").ok);
    EXPECT_EQ(nonces, std::vector<std::uint64_t>{7});
    EXPECT_TRUE(act(R"({"action":"open"})").ok);
    EXPECT_EQ(fake.window("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_EQ(act(R"({"action":"sing"})").text, "Invalid action.");
    EXPECT_EQ(invoke("overlay", main_page, "overlay_action", R"({"action":"alive"})").text, "Untrusted document.");
    EXPECT_TRUE(act(R"({"action":"drag"})").ok);
    EXPECT_EQ(count("begin_drag"), 1u);
}

TEST_F(PanelActions, dismiss_hides_only_the_snapshot_the_page_showed) {
    struct Case {
        const char* name;
        std::string arguments;
        bool hides;
    };
    const Case cases[] = {
        {"its epoch and revision", std::string(R"({"action":"dismiss","epoch":")") + epoch + R"(","revision":3})", true},
        {"an older revision", std::string(R"({"action":"dismiss","epoch":")") + epoch + R"(","revision":2})", false},
        {"another epoch", R"({"action":"dismiss","epoch":"44444444-4444-4444-8444-444444444444","revision":3})", false},
        {"without a revision", std::string(R"({"action":"dismiss","epoch":")") + epoch + R"("})", false},
    };
    for (const auto& c : cases) {
        shell->panel_hidden_session.set(std::nullopt);
        set_snapshot("capturing", session_a);
        panel->calls.clear();
        ASSERT_TRUE(act(c.arguments).ok) << c.name;
        EXPECT_EQ(count("hide"), c.hides ? 1u : 0u) << c.name;
        EXPECT_EQ(shell->panel_hidden_session.get().has_value(), c.hides) << c.name;
    }

    // The snapshot without a revision: only a dismissal without one applies.
    shell->session_snapshot.set(nlohmann::json{{"epoch", epoch}, {"state", "capturing"}, {"session_id", session_a}}.dump());
    ASSERT_TRUE(act(std::string(R"({"action":"dismiss","epoch":")") + epoch + R"(","revision":0})").ok);
    EXPECT_FALSE(shell->panel_hidden_session.get());
    ASSERT_TRUE(act(std::string(R"({"action":"dismiss","epoch":")") + epoch + R"("})").ok);
    EXPECT_TRUE(shell->panel_hidden_session.get());
    // Without any snapshot it succeeds and does nothing.
    shell->session_snapshot.set(std::nullopt);
    EXPECT_TRUE(act(R"({"action":"dismiss"})").ok);
}

TEST_F(PanelActions, a_dismissed_session_stays_hidden_until_a_new_attempt_starts) {
    const auto report = [&](std::string_view state, int revision) {
        nlohmann::json message = {{"version", 1},  {"kind", "snapshot"}, {"epoch", epoch},
                                  {"revision", revision}, {"state", state}, {"session_id", session_a}};
        ASSERT_TRUE(apply_session_event(app, message.dump()));
        run();
    };
    report("capturing", 3);
    EXPECT_TRUE(panel->is_visible());
    EXPECT_EQ(panel->outer, (platform::shell::Rect{904, 972, 112, 44}));
    ASSERT_TRUE(act(std::string(R"({"action":"dismiss","epoch":")") + epoch + R"(","revision":3})").ok);
    EXPECT_FALSE(panel->is_visible());
    report("saving", 4);
    EXPECT_FALSE(panel->is_visible());
    report("requesting", 5);
    EXPECT_TRUE(panel->is_visible());
    report("success", 6);
    EXPECT_FALSE(panel->is_visible());
}

TEST_F(PanelActions, ready_replays_preferences_theme_session_and_waiting_count) {
    ASSERT_TRUE(act(R"({"action":"ready"})").ok);
    std::vector<std::string> names;
    for (const auto& [name, payload] : panel->emitted) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"tamble-preferences", "tamble-waiting"}));
    EXPECT_EQ(emitted("tamble-waiting"), std::vector<std::string>{R"({"count":0})"});
    EXPECT_EQ(emitted("tamble-preferences").front(),
              R"({"recording":"Ctrl+Shift+F9","cancel":"Ctrl+Shift+F10","toggle":false,"paste_into":"stop",)"
              R"("preserve_clipboard":false,"private_clipboard":false,"visibility":"recording","placement":"bottom",)"
              R"("position":null,"scale":1.0,"reduced_motion":false,"completion_hold_ms":1200,"auto_dismiss":true,)"
              R"("panel_colors":null})");

    panel->emitted.clear();
    preferences::OverlayTheme theme{"dark", "#000", "#111", "#222", "#333", "#444", "#555", "#666", "#777", std::nullopt};
    shell->theme.set(theme);
    set_snapshot("capturing");
    shell->waiting_count = 2;
    ASSERT_TRUE(act(R"({"action":"ready"})").ok);
    names.clear();
    for (const auto& [name, payload] : panel->emitted) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"tamble-preferences", "tamble-theme", "tamble-session", "tamble-waiting"}));
    EXPECT_EQ(emitted("tamble-session").front(), *shell->session_snapshot.get());
}

TEST_F(PanelActions, shown_marks_the_receipt_stages_within_their_window_of_time) {
    const double now_ms = *trace_clock->unix_now_ms();
    const auto shown = [&](std::string_view state, double received, double painted, std::string_view via,
                           std::string session = session_a) {
        nlohmann::json record = {{"session_id", session}, {"state", state}, {"received_ms", received},
                                 {"painted_ms", painted},  {"via", via}};
        return act(nlohmann::json{{"action", "shown"}, {"shown", record}}.dump());
    };
    ASSERT_TRUE(shown("capturing", now_ms - 120'000, now_ms + 500, "poll").ok);
    std::vector<std::string> stages;
    bool via_noted = true;
    ASSERT_TRUE(trace.read(*base::uuid_from_text(session_a), [&](const latency::LatencyTrace& t) {
        for (const auto& event : t.events) stages.emplace_back(event.stage);
        via_noted = t.details.count("panel_listening_via") != 0;
    }));
    EXPECT_EQ(stages, std::vector<std::string>{"panel_listening_painted"}) << "two minutes old is too old";
    EXPECT_FALSE(via_noted);

    ASSERT_TRUE(shown("requesting", now_ms - 10, now_ms, "sync", session_b).ok);
    ASSERT_TRUE(trace.read(*base::uuid_from_text(session_b), [&](const latency::LatencyTrace& t) {
        stages.clear();
        for (const auto& event : t.events) stages.emplace_back(event.stage);
        via_noted = t.details.count("panel_opening_via") != 0;
    }));
    EXPECT_EQ(stages, (std::vector<std::string>{"panel_opening_received", "panel_opening_painted"}));
    EXPECT_TRUE(via_noted);

    EXPECT_EQ(act(R"({"action":"shown"})").text, "Invalid action.");
    EXPECT_EQ(act(R"({"action":"shown","shown":null})").text, "Invalid action.");
    EXPECT_EQ(shown("saving", now_ms, now_ms, "event").text, "Invalid action.");
    EXPECT_EQ(shown("capturing", now_ms, now_ms, "event", "not-a-uuid").text, "Invalid action.");
    EXPECT_NE(act(R"({"action":"shown","shown":{"session_id":1}})").text.find("invalid args `shown`"), std::string::npos);
}

TEST_F(PanelActions, the_topmost_restore_unminimizes_shows_and_raises_without_the_focus) {
    panel->minimized = true;
    restore_topmost_order(app, true);
    run();
    EXPECT_EQ(count("unminimize"), 1u);
    EXPECT_TRUE(panel->is_visible());
    EXPECT_EQ(count("raise_above"), 1u);
    EXPECT_EQ(count("focus") + count("present_focused"), 0u);
    EXPECT_TRUE(recorded().empty()) << "nothing covered it";

    {
        std::lock_guard lock(probe->mutex);
        probe->above[*panel->native] = {{0x5000001, {0, 900, 1000, 100}, false}};
    }
    restore_topmost_order(app, true);
    run();
    EXPECT_EQ(recorded(), std::vector<std::string>{"topmost_order_restored"});

    panel->calls.clear();
    restore_topmost_order(app, false);
    run();
    EXPECT_FALSE(panel->is_visible());
    EXPECT_EQ(count("raise_above"), 0u);
}

TEST_F(PanelActions, a_waiting_count_puts_the_counter_on_the_pill) {
    commands::register_session_commands(app.commands);
    shell::panel::configure_surface(app, *panel);
    const auto plain = panel->shape;
    ASSERT_TRUE(invoke("main", main_page, "session_waiting", R"({"count":2})").ok);
    run();
    EXPECT_NE(panel->shape, plain);
    EXPECT_EQ(emitted("tamble-waiting"), std::vector<std::string>{R"({"count":2})"});
    ASSERT_TRUE(invoke("main", main_page, "session_waiting", R"({"count":0})").ok);
    run();
    EXPECT_EQ(panel->shape, plain);
}

TEST_F(PanelActions, after_a_paste_the_panel_follows_the_delivered_session) {
    auto services = std::make_shared<delivery::DeliveryServices>();
    delivery::install_delivery(app, services);
    install_panel(app, probe);
    ASSERT_TRUE(services->restore_topmost_order);

    auto register_state = std::make_shared<delivery::DeliveryState>();
    register_state->targets.mark_capturing(session_a);
    shell->delivery = register_state;
    set_snapshot("transcribing", session_a);
    panel->show();
    services->restore_topmost_order(app);
    run();
    EXPECT_TRUE(panel->is_visible()) << "not pasted yet";

    register_state->targets.mark_paste_sent(session_a);
    services->restore_topmost_order(app);
    run();
    EXPECT_FALSE(panel->is_visible()) << "pasted: with visibility recording the panel goes";
}

TEST_F(PanelActions, the_panel_follows_the_pointer_to_another_monitor_only) {
    const platform::shell::Monitor left{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
    const platform::shell::Monitor right{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, 1.0, false};
    fake.monitor_list = {left, right};
    struct Case {
        const char* name;
        std::optional<platform::shell::Point> pointer;
        std::string visibility;
        platform::shell::Rect frame;
    };
    const Case cases[] = {
        {"pointer on the other monitor", platform::shell::Point{2500, 500}, "recording", {2504, 932, 112, 44}},
        {"pointer on the panel's monitor", platform::shell::Point{100, 100}, "recording", {904, 972, 112, 44}},
        {"pointer unknown", std::nullopt, "recording", {904, 972, 112, 44}},
        {"visibility off", platform::shell::Point{2500, 500}, "off", {904, 972, 112, 44}},
    };
    for (const auto& c : cases) {
        panel->outer = {904, 972, 112, 44};
        fake.pointer_at = c.pointer;
        auto prefs = shell->preferences.get();
        prefs.visibility = c.visibility;
        shell->preferences.set(prefs);
        refresh_panel_placement(app);
        run();
        EXPECT_EQ(panel->outer, c.frame) << c.name;
    }
}

class PanelNotices : public PanelActions {};

TEST_F(PanelNotices, a_session_notice_shows_only_for_the_current_session) {
    show_notice(app, session_a, "Pasted", "Your text is in.", 350, "done");
    run();
    EXPECT_TRUE(emitted("tamble-notice").empty()) << "no snapshot";
    set_snapshot("transcribing", session_b);
    show_notice(app, session_a, "Pasted", "Your text is in.", 350, "done");
    run();
    EXPECT_TRUE(emitted("tamble-notice").empty()) << "another session";
    set_snapshot("transcribing", session_a);
    show_notice(app, session_a, "Pasted", "Your text is in.", 350, "done");
    run();
    EXPECT_EQ(emitted("tamble-notice"),
              std::vector<std::string>{std::string(R"({"detail":"Your text is in.","ms":350,"session_id":")") +
                                       session_a + R"(","text":"Pasted","tone":"done"})"});
    EXPECT_TRUE(panel->is_visible());
    EXPECT_EQ(panel->outer, (platform::shell::Rect{904, 972, 112, 44})) << "placed before it is shown";
}

TEST_F(PanelNotices, nothing_shows_with_visibility_off_in_a_probe_or_without_the_panel) {
    auto prefs = shell->preferences.get();
    prefs.visibility = "off";
    shell->preferences.set(prefs);
    show_notice(app, std::nullopt, "Busy", "x", 2200, std::nullopt);
    prefs.visibility = "recording";
    shell->preferences.set(prefs);
    shell->probe = true;
    show_notice(app, std::nullopt, "Busy", "x", 2200, std::nullopt);
    run();
    EXPECT_TRUE(emitted("tamble-notice").empty());
    shell->probe = false;
    fake.remove_window("overlay");
    show_notice(app, std::nullopt, "Busy", "x", 2200, std::nullopt);
    run();
    EXPECT_TRUE(timers.empty());
    EXPECT_EQ(shell->notice_sequence.load(), 0u);
}

TEST_F(PanelNotices, only_the_newest_notice_hands_the_panel_back) {
    set_snapshot("idle");
    show_notice(app, std::nullopt, "Busy", "first", 2200, std::nullopt);
    show_notice(app, std::nullopt, "Busy", "second", 2200, std::nullopt);
    run();
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].delay, std::chrono::milliseconds(2200));
    EXPECT_TRUE(panel_wanted(*shell)) << "the notice holds the idle panel";

    panel->calls.clear();
    timers[0].done();
    run();
    EXPECT_TRUE(panel->calls.empty()) << "a newer notice owns the panel";
    EXPECT_TRUE(shell->notice_until.get());

    timers[1].done();
    run();
    EXPECT_FALSE(shell->notice_until.get());
    EXPECT_FALSE(panel->is_visible()) << "idle with visibility recording: the panel goes";
}

TEST_F(PanelNotices, a_notice_without_a_hold_starts_no_timer_and_keeps_an_earlier_hold) {
    show_notice(app, std::nullopt, "Busy", "held", 2200, std::nullopt);
    run();
    const auto until = shell->notice_until.get();
    show_notice(app, std::nullopt, "Release keys", "Release the shortcut keys to insert the text.", 0, std::nullopt);
    run();
    EXPECT_EQ(timers.size(), 1u);
    EXPECT_EQ(shell->notice_until.get(), until);
}

TEST_F(PanelNotices, the_shortcut_road_and_the_delivery_reach_the_panel) {
    shell::show_notice(app, {std::nullopt, "Starting", "soon", 2200, std::nullopt});
    run();
    EXPECT_EQ(emitted("tamble-notice").size(), 1u);
    EXPECT_EQ(timers.size(), 1u);
}

TEST_F(PanelNotices, the_manual_restore_destroys_the_panel_and_records_it) {
    restore_panel(app);
    run();
    EXPECT_TRUE(panel->destroyed);
    EXPECT_EQ(recorded(), std::vector<std::string>{"manual_restore"});
    fake.remove_window("overlay");
    restore_panel(app);
    run();
    EXPECT_EQ(recorded().size(), 1u) << "no panel, no record";
}

}  // namespace
}  // namespace shell::panel
