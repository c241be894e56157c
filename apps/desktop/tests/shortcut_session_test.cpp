#include "shell/shortcut/session.h"

#include "shortcut_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace shell {
namespace {

using namespace std::chrono_literals;

class RecordingShortcut : public ::testing::Test, public testing::ShortcutFixture {};

TEST_F(RecordingShortcut, a_start_sends_one_command_with_six_keys_in_order) {
    report("idle");
    handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
    fake.run_posted();
    const auto& emitted = fake.window("main")->emitted;
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "tamble-command");
    const std::regex shape(
        R"re(\{"action":"start","command_id":"[0-9a-f-]{36}","epoch":"5d0c8f0e-4a57-4c3e-9a39-0b1f6d3c2a11","kind":"command","session_id":"([0-9a-f-]{36})","version":1\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(emitted[0].second, match, shape)) << emitted[0].second;
    const std::string session_id = match[1];
    EXPECT_TRUE(base::uuid_from_text(session_id));
    EXPECT_EQ(shell->pending_session_id.get(), session_id);
    EXPECT_EQ(shell->started_session.get(), (SessionPair{epoch, session_id}));
    EXPECT_FALSE(shell->pending_mode.get()) << "a start without a mode leaves no mode choice";
    EXPECT_TRUE(fake.window("overlay")->emitted.empty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(RecordingShortcut, a_start_with_a_mode_leaves_the_mode_for_its_session) {
    report("idle");
    handle_recording_shortcut(app, "start", std::nullopt, std::string("super"));
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(shell->pending_mode.get(), (std::pair(sent[0]["session_id"].get<std::string>(), std::string("super"))));
}

TEST_F(RecordingShortcut, refused_starts_show_their_notice_and_send_nothing) {
    struct Case {
        const char* name;
        std::function<void(RecordingShortcut&, std::optional<rt::AsyncMutex::Guard>&)> arrange;
        std::string_view text;
        std::string_view detail;
    };
    const Case cases[] = {
        {"before the first report", [](RecordingShortcut&, auto&) {}, "Starting", starting_notice_detail},
        {"while a change holds the gate",
         [](RecordingShortcut& t, auto& held) {
             t.report("idle");
             held = t.shell->maintenance.try_lock();
         },
         "Busy", change_busy_notice_detail},
        {"while history reloads",
         [](RecordingShortcut& t, auto&) {
             t.report("idle");
             t.shell->history_reloading = true;
         },
         "Busy", reloading_notice_detail},
    };
    for (const auto& c : cases) {
        shell->session_snapshot.set(std::nullopt);
        shell->history_reloading = false;
        notices.clear();
        std::optional<rt::AsyncMutex::Guard> held;
        c.arrange(*this, held);
        handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
        EXPECT_TRUE(commands().empty()) << c.name;
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_EQ(notices[0].text, c.text) << c.name;
        EXPECT_EQ(notices[0].detail, c.detail) << c.name;
        EXPECT_EQ(notices[0].hold_ms, 2200u) << c.name;
        EXPECT_FALSE(notices[0].session_id) << c.name;
        EXPECT_FALSE(notices[0].tone) << c.name;
        EXPECT_FALSE(shell->pending_session_id.get()) << c.name;
        held.reset();
        EXPECT_TRUE(shell->maintenance.try_lock()) << c.name << ": the gate was given back";
    }
}

TEST_F(RecordingShortcut, silent_refusals) {
    const char* busy_states[] = {"capturing", "requesting"};
    for (const char* state : busy_states) {
        report(state, "0e1d3c4b-5a69-4788-9aab-bccddeeff001");
        handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
    }
    nlohmann::json no_epoch = {{"kind", "snapshot"}, {"state", "idle"}};
    shell->session_snapshot.set(no_epoch.dump());
    handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
    report("idle");
    shell->quitting = true;
    handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
    handle_recording_shortcut(app, "cancel", std::nullopt, std::nullopt);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(RecordingShortcut, a_second_start_waits_for_the_page_to_report_the_first) {
    report("idle");
    handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
    handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
    EXPECT_EQ(actions(), std::vector<std::string>{"start"});
    EXPECT_TRUE(notices.empty());
}

TEST_F(RecordingShortcut, the_gate_is_held_until_the_start_is_emitted) {
    report("idle");
    handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
    EXPECT_FALSE(shell->maintenance.try_lock()) << "the event has not left yet";
    fake.run_posted();
    EXPECT_TRUE(shell->maintenance.try_lock());
}

TEST_F(RecordingShortcut, a_start_whose_event_failed_does_not_block_later_starts) {
    // A shell without a main window: the emit fails.
    testing::AppFixture bare;
    bare.fake.create_window({.label = "overlay"});
    auto state = bare.register_shell();
    bare.app.state.manage(services);
    state->session_snapshot.set(nlohmann::json{{"epoch", epoch}, {"state", "idle"}}.dump());
    handle_recording_shortcut(bare.app, "start", std::nullopt, std::string("super"));
    EXPECT_TRUE(state->pending_session_id.get());
    bare.fake.run_posted();
    EXPECT_FALSE(state->pending_session_id.get());
    EXPECT_FALSE(state->started_session.get());
    EXPECT_FALSE(state->pending_mode.get());
    EXPECT_TRUE(state->maintenance.try_lock());

    bare.fake.create_window({.label = "main"});
    handle_recording_shortcut(bare.app, "start", std::nullopt, std::nullopt);
    bare.fake.run_posted();
    ASSERT_EQ(bare.fake.window("main")->emitted.size(), 1u) << "the next start goes out";
}

TEST_F(RecordingShortcut, a_press_younger_than_two_seconds_traces_the_start_from_it) {
    struct Case {
        std::chrono::milliseconds age;
        std::vector<std::string> stages;
        std::uint64_t dispatched_ms;
    };
    const Case cases[] = {
        {1900ms, {"shortcut_pressed", "start_dispatched"}, 1900},
        {2000ms, {"start_requested", "start_dispatched"}, 0},
        {2500ms, {"start_requested", "start_dispatched"}, 0},
    };
    for (const auto& c : cases) {
        fake.run_posted();  // the last start's event leaves, and the gate with it
        shell->pending_session_id.set(std::nullopt);
        report("idle");
        shell->shortcut_pressed_at.set(clock->now());
        clock->advance(c.age);
        handle_recording_shortcut(app, "start", std::nullopt, std::nullopt);
        const auto pending = shell->pending_session_id.get();
        ASSERT_TRUE(pending) << c.age.count();
        const auto id = base::uuid_from_text(*pending);
        ASSERT_TRUE(id);
        EXPECT_EQ(stages(*id), c.stages) << c.age.count();
        trace.read(*id, [&](const latency::LatencyTrace& t) {
            EXPECT_EQ(t.events.back().elapsed_ms, c.dispatched_ms) << c.age.count();
        });
        EXPECT_FALSE(shell->shortcut_pressed_at.get()) << "the start took the press";
    }
}

TEST_F(RecordingShortcut, a_stop_targets_the_pending_start_and_is_remembered_once) {
    report("capturing", "0e1d3c4b-5a69-4788-9aab-bccddeeff001");
    const std::string pending = "7a7b7c7d-1111-4222-8333-944455556666";
    shell->pending_session_id.set(pending);
    handle_recording_shortcut(app, "stop", std::nullopt, std::nullopt);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "stop");
    EXPECT_EQ(sent[0]["session_id"], pending);
    EXPECT_EQ(sent[0]["epoch"], epoch);
    EXPECT_FALSE(shell->pending_session_id.get()) << "a command for the pending id ends the wait";
    const auto attempt = *base::uuid_from_text(pending);
    const auto first = shell->recent_stops.find(attempt);
    ASSERT_TRUE(first);
    EXPECT_EQ(stages(attempt), std::vector<std::string>{"stop_accepted"});

    clock->advance(1s);
    shell->pending_session_id.set(pending);
    handle_recording_shortcut(app, "stop", std::nullopt, std::nullopt);
    EXPECT_EQ(shell->recent_stops.find(attempt), first) << "the first stop's instant stays";
}

TEST_F(RecordingShortcut, an_expected_session_must_match_the_page_s) {
    const std::string current = "0e1d3c4b-5a69-4788-9aab-bccddeeff001";
    report("capturing", current);
    handle_recording_shortcut(app, "stop", SessionPair{epoch, "0e1d3c4b-5a69-4788-9aab-bccddeeff002"}, std::nullopt);
    handle_recording_shortcut(app, "stop", SessionPair{"another epoch", current}, std::nullopt);
    EXPECT_TRUE(commands().empty());
    handle_recording_shortcut(app, "stop", SessionPair{epoch, current}, std::nullopt);
    EXPECT_EQ(actions(), std::vector<std::string>{"stop"});
}

TEST_F(RecordingShortcut, a_session_id_that_is_no_uuid_gets_its_command_without_marks) {
    report("capturing", "not-a-uuid");
    handle_recording_shortcut(app, "stop", std::nullopt, std::nullopt);
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["session_id"], "not-a-uuid");
    EXPECT_TRUE(shell->recent_stops.entries().empty());
    EXPECT_EQ(trace.size(), 0u);
}

TEST(ShortcutNotice, without_a_notice_service_the_overlay_gets_the_notice_except_in_probe_runs) {
    for (bool probe : {false, true}) {
        testing::AppFixture fixture;
        fixture.fake.create_window({.label = "overlay"});
        fixture.fake.create_window({.label = "main"});
        fixture.register_shell(probe);
        handle_recording_shortcut(fixture.app, "start", std::nullopt, std::nullopt);
        fixture.fake.run_posted();
        using Emitted = std::vector<std::pair<std::string, std::string>>;
        const Emitted expected =
            probe ? Emitted{}
                  : Emitted{{"tamble-notice",
                             R"({"detail":"Velloran Sorvane is still starting. Press the shortcut again in a moment.",)"
                             R"("ms":2200,"session_id":null,"text":"Starting","tone":null})"}};
        EXPECT_EQ(fixture.fake.window("overlay")->emitted, expected) << probe;
        EXPECT_TRUE(fixture.fake.window("main")->emitted.empty());
    }
}

TEST(SessionMatch, matches_byte_for_byte) {
    using Opt = std::optional<std::string>;
    struct Case {
        std::optional<SessionPair> expected;
        Opt epoch, session;
        std::optional<SessionPair> result;
    };
    const Case cases[] = {
        {std::nullopt, "", "", SessionPair{"", ""}},
        {std::nullopt, "e", "s", SessionPair{"e", "s"}},
        {std::nullopt, std::nullopt, "s", std::nullopt},
        {std::nullopt, "e", std::nullopt, std::nullopt},
        {SessionPair{"e", "s"}, "e", "s", SessionPair{"e", "s"}},
        {SessionPair{"E", "s"}, "e", "s", std::nullopt},
        {SessionPair{"e", "S"}, "e", "s", std::nullopt},
        {SessionPair{"e ", "s"}, "e", "s", std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(match_session(cases[i].expected, cases[i].epoch, cases[i].session), cases[i].result) << i;
}

TEST(SessionBusy, only_capturing_and_requesting_texts_are_busy) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"state":"capturing"})", true}, {R"({"state":"requesting"})", true}, {R"({"state":"saving"})", false},
        {R"({"state":"Capturing"})", false}, {R"({"state":1})", false},           {R"({})", false},
        {"not json", false},
    };
    for (const auto& [snapshot, busy] : cases) EXPECT_EQ(session_is_busy(snapshot), busy) << snapshot;
}

// ---- transitions ----------------------------------------------------------------------------

class ShortcutTransitions : public ::testing::Test, public testing::ShortcutFixture {
protected:
    std::vector<std::pair<std::string, bool>> hotkeys() {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& e : events_to("main", "tamble-hotkey")) out.emplace_back(e["chord"], e["pressed"]);
        return out;
    }
};

TEST_F(ShortcutTransitions, hold_mode_stops_that_session_once_every_key_is_up) {
    report("idle");
    std::vector<std::uint32_t> down{17, 16};  // Ctrl and Shift still held after F9 came up
    services->keys_down = [&] { return down; };
    int looks = 0;
    services->release_pause = [&] {
        ++looks;
        if (looks == 2) down = {16};
        if (looks == 4) down = {};
    };
    on_shortcut_transition(app, false, true);
    on_shortcut_transition(app, false, true);  // auto-repeat
    on_shortcut_transition(app, false, true);
    const auto started = commands();
    ASSERT_EQ(started.size(), 1u);
    // The page took the session on.
    report("capturing", started[0]["session_id"].get<std::string>());
    shell->pending_session_id.set(std::nullopt);

    on_shortcut_transition(app, false, false);
    join_workers();
    EXPECT_EQ(looks, 4) << "the stop waited for Ctrl and Shift";
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["action"], "stop");
    EXPECT_EQ(sent[1]["session_id"], started[0]["session_id"]);
    EXPECT_EQ(hotkeys(), (std::vector<std::pair<std::string, bool>>{{"recording", true}, {"recording", false}}));
}

TEST_F(ShortcutTransitions, the_right_win_key_holds_a_win_chord) {
    preferences.recording = "Win+Ctrl";
    report("idle");
    std::vector<std::uint32_t> down{92};
    services->keys_down = [&] { return down; };
    int looks = 0;
    services->release_pause = [&] {
        if (++looks == 3) down.clear();
    };
    on_shortcut_transition(app, false, true);
    report("capturing", commands()[0]["session_id"].get<std::string>());
    on_shortcut_transition(app, false, false);
    join_workers();
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(ShortcutTransitions, hold_mode_release_of_a_refused_start_requests_nothing) {
    services->keys_down = [] { return std::vector<std::uint32_t>{}; };
    on_shortcut_transition(app, false, true);  // the page has not reported: "Starting"
    on_shortcut_transition(app, false, false);
    join_workers();
    EXPECT_TRUE(workers.empty());
    EXPECT_TRUE(commands().empty());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Starting");
}

TEST_F(ShortcutTransitions, a_hold_stop_for_a_session_the_page_left_sends_nothing) {
    services->keys_down = [] { return std::vector<std::uint32_t>{}; };
    report("idle");
    on_shortcut_transition(app, false, true);
    (void)commands();
    epoch = "5d0c8f0e-4a57-4c3e-9a39-0b1f6d3c2a12";  // the page reloaded
    report("idle", "0e1d3c4b-5a69-4788-9aab-bccddeeff001");
    shell->pending_session_id.set(std::nullopt);
    on_shortcut_transition(app, false, false);
    join_workers();
    EXPECT_EQ(actions(), std::vector<std::string>{"start"});
}

TEST_F(ShortcutTransitions, toggle_mode_starts_on_one_press_and_stops_on_the_next) {
    preferences.toggle = true;
    report("idle");
    on_shortcut_transition(app, false, true);
    on_shortcut_transition(app, false, true);  // held: repeats
    on_shortcut_transition(app, false, false);
    EXPECT_TRUE(workers.empty()) << "a toggle release starts no worker";
    EXPECT_EQ(actions(), std::vector<std::string>{"start"});
    // The start is still pending: the next press stops it.
    on_shortcut_transition(app, false, true);
    on_shortcut_transition(app, false, false);
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop"}));
    // A page reporting "capturing" is stopped too, and an idle one started.
    report("capturing", "0e1d3c4b-5a69-4788-9aab-bccddeeff001");
    on_shortcut_transition(app, false, true);
    on_shortcut_transition(app, false, false);
    report("idle", "0e1d3c4b-5a69-4788-9aab-bccddeeff001");
    on_shortcut_transition(app, false, true);
    EXPECT_EQ(actions(), (std::vector<std::string>{"start", "stop", "stop", "start"}));
}

TEST_F(ShortcutTransitions, cancel_always_cancels_and_its_release_is_silent) {
    for (bool toggle : {false, true}) {
        preferences.toggle = toggle;
        fake.window("main")->emitted.clear();
        report("capturing", "0e1d3c4b-5a69-4788-9aab-bccddeeff001");
        on_shortcut_transition(app, true, true);
        on_shortcut_transition(app, true, false);
        EXPECT_EQ(actions(), std::vector<std::string>{"cancel"}) << toggle;
        EXPECT_EQ(hotkeys(), (std::vector<std::pair<std::string, bool>>{{"cancel", true}})) << toggle;
    }
}

TEST_F(ShortcutTransitions, nothing_happens_while_the_settings_page_captures_a_shortcut) {
    report("idle");
    shell->shortcut_capture = true;
    on_shortcut_transition(app, false, true);
    on_shortcut_transition(app, true, true);
    on_shortcut_transition(app, false, false);
    EXPECT_TRUE(fake.window("main")->emitted.empty());
    EXPECT_FALSE(shell->recording_shortcut_held.load());
}

}  // namespace
}  // namespace shell
