#include "shell/shortcut/session_commands.h"

#include "shortcut_support.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using Json = nlohmann::json;

class SessionEvents : public ::testing::Test, protected testing::ShortcutFixture {
protected:
    SessionEvents() {
        app.hooks.notify_worker_and_tray = [this](App&, bool active, bool cue) {
            EXPECT_TRUE(cue);
            activity.push_back(active);
        };
    }
    Json snapshot(std::uint64_t rev, std::string state = "idle", Json session_id = nullptr) {
        return {{"kind", "snapshot"}, {"version", 1},         {"epoch", epoch},
                {"revision", rev},    {"state", state},       {"session_id", session_id}};
    }
    CommandResult send(const Json& message) { return apply_session_event(app, message.dump()); }
    std::size_t relayed() { return events_to("overlay", "tamble-session").size(); }
    std::optional<Json> stored() {
        const auto held = shell->session_snapshot.get();
        return held ? std::optional(Json::parse(*held)) : std::nullopt;
    }

    std::vector<bool> activity;
};

TEST_F(SessionEvents, within_an_epoch_only_a_higher_revision_counts) {
    ASSERT_TRUE(send(snapshot(7)));
    ASSERT_TRUE(send(snapshot(5, "capturing")));
    ASSERT_TRUE(send(snapshot(7, "capturing")));
    EXPECT_EQ(relayed(), 1u) << "the stale ones reach no one";
    EXPECT_EQ((*stored())["revision"], 7);
    EXPECT_EQ((*stored())["state"], "idle");
    EXPECT_TRUE(activity.empty());

    auto negative = snapshot(8);
    negative["revision"] = -1;
    auto fraction = snapshot(8);
    fraction["revision"] = 8.5;
    ASSERT_TRUE(send(negative));
    ASSERT_TRUE(send(fraction));
    EXPECT_EQ(relayed(), 1u);

    epoch = "5d0c8f0e-4a57-4c3e-9a39-0b1f6d3c2a12";  // a reloaded page
    ASSERT_TRUE(send(snapshot(0)));
    EXPECT_EQ(relayed(), 2u);
    EXPECT_EQ((*stored())["epoch"], epoch);
    epoch = "5d0c8f0e-4a57-4c3e-9a39-0b1f6d3c2a13";
    fraction["epoch"] = epoch;
    ASSERT_TRUE(send(fraction));
    EXPECT_EQ(relayed(), 3u) << "a fractional revision of a new epoch is taken";
}

TEST_F(SessionEvents, a_new_epoch_is_taken_even_without_a_revision) {
    ASSERT_TRUE(send(snapshot(3)));
    epoch = "5d0c8f0e-4a57-4c3e-9a39-0b1f6d3c2a12";
    auto fresh = snapshot(0);
    fresh["revision"] = -4;
    ASSERT_TRUE(send(fresh));
    EXPECT_EQ((*stored())["epoch"], epoch);
    EXPECT_EQ(relayed(), 2u);
}

TEST_F(SessionEvents, the_message_limit_is_4096_encoded_bytes) {
    auto message = snapshot(1);
    message["padding"] = "";
    const auto base_size = message.dump().size();
    message["padding"] = std::string(4096 - base_size, 'x');
    ASSERT_EQ(message.dump().size(), 4096u);
    EXPECT_TRUE(send(message));
    message["revision"] = 2;
    message["padding"] = std::string(4097 - base_size, 'x');
    ASSERT_EQ(message.dump().size(), 4097u);
    const auto refused = send(message);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid session event.");
    EXPECT_EQ(relayed(), 1u);
}

TEST_F(SessionEvents, version_and_epoch_are_checked_on_every_kind) {
    struct Case {
        const char* name;
        std::string message;
        bool valid;
    };
    const std::string uuid = epoch;
    const Case cases[] = {
        {"version 1", R"({"kind":"level","version":1,"epoch":")" + uuid + R"("})", true},
        {"version 1.0", R"({"kind":"level","version":1.0,"epoch":")" + uuid + R"("})", false},
        {"version 2", R"({"kind":"level","version":2,"epoch":")" + uuid + R"("})", false},
        {"version text", R"({"kind":"level","version":"1","epoch":")" + uuid + R"("})", false},
        {"no version", R"({"kind":"level","epoch":")" + uuid + R"("})", false},
        {"epoch no uuid", R"({"kind":"level","version":1,"epoch":"today"})", false},
        {"epoch number", R"({"kind":"level","version":1,"epoch":7})", false},
        {"no object", R"([1])", false},
        {"kind unchecked", R"({"version":1,"epoch":")" + uuid + R"("})", true},
    };
    for (const auto& c : cases) {
        const auto result = apply_session_event(app, c.message);
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(result.error(), "Invalid session event.") << c.name;
        }
    }
    EXPECT_FALSE(shell->session_snapshot.get()) << "only snapshots are stored";
    EXPECT_EQ(relayed(), 2u);
}

TEST_F(SessionEvents, capture_activity_follows_the_stored_snapshot_once_each_way) {
    const Json id = "0e1d3c4b-5a69-4788-9aab-bccddeeff001";
    for (auto [rev, state] : std::vector<std::pair<int, const char*>>{
             {1, "requesting"}, {2, "capturing"}, {3, "capturing"}, {4, "saving"}, {5, "saved"}})
        ASSERT_TRUE(send(snapshot(rev, state, id)));
    EXPECT_EQ(activity, (std::vector<bool>{true, false}));
    const auto attempt = *base::uuid_from_text(id.get<std::string>());
    EXPECT_EQ(stages(attempt), (std::vector<std::string>{"panel_opening", "panel_listening"}));
}

TEST_F(SessionEvents, a_report_of_the_pending_session_past_requesting_ends_the_wait) {
    const std::string id = "0e1d3c4b-5a69-4788-9aab-bccddeeff001";
    shell->pending_session_id.set(id);
    ASSERT_TRUE(send(snapshot(1, "requesting", id)));
    EXPECT_EQ(shell->pending_session_id.get(), id);
    ASSERT_TRUE(send(snapshot(2, "capturing", "0e1d3c4b-5a69-4788-9aab-bccddeeff002")));
    EXPECT_EQ(shell->pending_session_id.get(), id) << "another session's report leaves it";
    ASSERT_TRUE(send(snapshot(3, "capturing", id)));
    EXPECT_FALSE(shell->pending_session_id.get());
}

TEST_F(SessionEvents, a_new_attempt_brings_a_dismissed_panel_back) {
    const std::string id = "0e1d3c4b-5a69-4788-9aab-bccddeeff001";
    ASSERT_TRUE(send(snapshot(1, "saved", id)));
    shell->panel_hidden_session.set(id);
    ASSERT_TRUE(send(snapshot(2, "transcribing", id)));
    EXPECT_EQ(shell->panel_hidden_session.get(), id);
    ASSERT_TRUE(send(snapshot(3, "requesting", id)));
    EXPECT_FALSE(shell->panel_hidden_session.get());
}

TEST_F(SessionEvents, a_level_reading_is_relayed_and_changes_nothing) {
    ASSERT_TRUE(send(snapshot(1, "capturing", "0e1d3c4b-5a69-4788-9aab-bccddeeff001")));
    const Json level = {{"kind", "level"}, {"version", 1}, {"epoch", epoch}, {"level", 0.5}};
    ASSERT_TRUE(send(level));
    const auto relayed_events = events_to("overlay", "tamble-session");
    ASSERT_EQ(relayed_events.size(), 2u);
    EXPECT_EQ(relayed_events[1], level);
    EXPECT_EQ((*stored())["kind"], "snapshot");
}

TEST_F(SessionEvents, the_page_s_commands_through_the_table) {
    commands::register_session_commands(app.commands);
    const auto message = Json{{"message", snapshot(1)}}.dump();
    const auto from_overlay = invoke("overlay", testing::overlay_page, "session_event", message);
    EXPECT_FALSE(from_overlay.ok);
    EXPECT_TRUE(invoke("main", testing::main_page, "session_event", message).ok);
    EXPECT_TRUE(stored());

    shell->pending_session_id.set("a");
    shell->started_session.set(SessionPair{epoch, "a"});
    EXPECT_TRUE(invoke("main", testing::main_page, "session_refused", R"({"sessionId":"a","code":"canceled"})").ok);
    EXPECT_FALSE(shell->pending_session_id.get());
    EXPECT_FALSE(shell->started_session.get());
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(invoke("main", testing::main_page, "session_refused", R"({"sessionId":"b"})").ok);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Busy");
    EXPECT_EQ(notices[0].detail, refused_notice_detail);

    EXPECT_TRUE(invoke("main", testing::main_page, "session_waiting", R"({"count":0})").ok);
    const auto waiting = events_to("overlay", "tamble-waiting");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0], (Json{{"count", 0}}));

    shell->history_reloading = true;
    {
        auto held = shell->maintenance.try_lock();
        const auto busy = invoke("main", testing::main_page, "history_resume");
        EXPECT_FALSE(busy.ok);
        EXPECT_EQ(busy.text, "History deletion is still running.");
        EXPECT_TRUE(shell->history_reloading.load());
    }
    EXPECT_TRUE(invoke("main", testing::main_page, "history_resume").ok);
    EXPECT_FALSE(shell->history_reloading.load());
}

}  // namespace
}  // namespace shell
