// The delivery register: eviction of the oldest of 33 sessions, a repeated press that keeps its
// stamp, the stop window beside the start window, what is deliverable; the hooks that fill it from
// the shortcut, capture and session code; and `State/last-delivery.json`.
#include "app_support.h"
#include "shell/capture/hooks.h"
#include "fake_target_windows.h"
#include "shell/delivery/last_delivery.h"
#include "shell/delivery/targets.h"
#include "shell/shortcut/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using shell::delivery::DeliveryTarget;
using shell::delivery::DeliveryTargets;
using platform::target::FakeTargetWindows;

const DeliveryTarget editor{0x1200001, 777, 4100};
const DeliveryTarget terminal{0x1400007, 888, 4200};

std::string targets_session(int i) { return "session-" + std::to_string(i); }

TEST(DeliveryTargets, the_thirty_third_session_evicts_the_oldest) {
    DeliveryTargets targets;
    for (int i = 1; i <= 33; ++i) {
        targets.upsert(targets_session(i), editor);
        targets.mark_capturing(targets_session(i));
    }
    const auto kept = targets.entries();
    ASSERT_EQ(kept.size(), DeliveryTargets::limit);
    EXPECT_EQ(kept.front().session_id, targets_session(2));
    EXPECT_EQ(kept.back().stamp, 33u);
    EXPECT_FALSE(targets.entry(targets_session(1)));
    EXPECT_FALSE(targets.is_deliverable(targets_session(1)));
    EXPECT_EQ(targets.delivery_target(targets_session(1), true), std::nullopt);
    EXPECT_TRUE(targets.is_deliverable(targets_session(2)));
    // A capturing report of an unknown session also takes a place and pushes the oldest out.
    targets.mark_capturing("late");
    EXPECT_FALSE(targets.entry(targets_session(2)));
    EXPECT_EQ(targets.deliverable_stamp("late"), 34u);
}

TEST(DeliveryTargets, a_repeated_press_replaces_the_start_target_and_keeps_stamp_flags_and_place) {
    DeliveryTargets targets;
    targets.upsert("a", editor);
    targets.mark_capturing("a");
    targets.set_stop_target("a", terminal);
    targets.mark_paste_sent("a");
    targets.upsert("b", std::nullopt);
    targets.upsert("a", terminal);

    const auto a = targets.entry("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->stamp, 1u);
    EXPECT_EQ(a->start_target, terminal);
    EXPECT_EQ(a->stop_target, terminal);
    EXPECT_TRUE(a->capturing);
    EXPECT_TRUE(a->paste_sent);
    EXPECT_TRUE(targets.newer_than(a->stamp));
    EXPECT_FALSE(targets.newer_than(targets.entry("b")->stamp));
    EXPECT_EQ(targets.entries().front().session_id, "a");
}

TEST(DeliveryTargets, the_stop_window_is_kept_beside_the_start_window) {
    DeliveryTargets targets;
    targets.upsert("a", editor);
    EXPECT_EQ(targets.delivery_target("a", true), editor);  // no stop window yet
    targets.set_stop_target("a", terminal);
    EXPECT_EQ(targets.start_target("a"), editor);
    EXPECT_EQ(targets.delivery_target("a", false), editor);
    EXPECT_EQ(targets.delivery_target("a", true), terminal);
    targets.set_stop_target("unknown", terminal);
    EXPECT_FALSE(targets.entry("unknown"));
}

TEST(DeliveryTargets, only_a_capturing_or_stopped_session_that_was_not_canceled_is_deliverable) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        bool deliverable;
    };
    const std::vector<Case> cases = {
        {"pressed only", {"press"}, false},
        {"capturing", {"press", "capturing"}, true},
        {"stopped without a press", {"stopped"}, true},
        {"canceled while capturing", {"press", "capturing", "canceled"}, false},
        {"canceled, then a late stop", {"press", "capturing", "canceled", "stopped"}, false},
        {"canceled before it was known", {"canceled", "capturing"}, true},
        {"refused start", {"press", "refused"}, false},
        {"refusal after capturing keeps it", {"press", "capturing", "refused"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeliveryTargets targets;
        targets.upsert("other", std::nullopt);
        for (const auto& step : c.steps) {
            if (step == "press") targets.upsert("s", editor);
            else if (step == "capturing") targets.mark_capturing("s");
            else if (step == "stopped") targets.mark_stopped("s");
            else if (step == "canceled") targets.mark_canceled("s");
            else if (step == "refused") targets.forget_unstarted("s");
        }
        EXPECT_EQ(targets.is_deliverable("s"), c.deliverable);
        EXPECT_EQ(targets.deliverable_stamp("s").has_value(), c.deliverable);
        if (c.deliverable) {
            EXPECT_EQ(*targets.deliverable_stamp("s"), targets.entry("s")->stamp);
        }
    }
}

TEST(DeliveryTargets, a_job_is_claimed_once) {
    DeliveryTargets targets;
    EXPECT_FALSE(targets.job_delivered("job"));
    EXPECT_TRUE(targets.claim_job("job"));
    EXPECT_FALSE(targets.claim_job("job"));
    EXPECT_TRUE(targets.job_delivered("job"));
}

class DeliveryHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        windows = std::make_shared<FakeTargetWindows>();
        windows->add_window(editor.window, editor.process_id, editor.process_start);
        windows->add_window(terminal.window, terminal.process_id, terminal.process_start);
        windows->add_window(own_window, own_pid, 5);
        shell::delivery::install_delivery_hooks(fixture.app, windows);
        hooks = fixture.app.state.try_get<shell::capture::CaptureHooks>();
        services = shell::shortcut_services(fixture.app);
        state = shell::delivery::delivery_state(fixture.app);
    }

    const std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
    static constexpr std::uint64_t own_window = 0x2000003;
    shell::testing::AppFixture fixture;
    std::shared_ptr<FakeTargetWindows> windows;
    std::shared_ptr<shell::capture::CaptureHooks> hooks;
    std::shared_ptr<shell::ShortcutServices> services;
    std::shared_ptr<shell::delivery::DeliveryState> state;
};

TEST_F(DeliveryHooksTest, the_press_remembers_the_window_in_front_and_the_stop_keeps_it_beside_the_stop_window) {
    ASSERT_TRUE(hooks && hooks->refresh_delivery_target && hooks->attempt_canceled);
    ASSERT_TRUE(services->remember_target && services->delivery_state && state);

    windows->active = editor.window;
    services->remember_target(fixture.app, "a");
    EXPECT_EQ(shell::delivery::pending_target(fixture.app, "a"), editor);

    windows->active = terminal.window;
    hooks->refresh_delivery_target(fixture.app, "a");
    EXPECT_EQ(state->targets.delivery_target("a", false), editor);
    EXPECT_EQ(state->targets.delivery_target("a", true), terminal);
    EXPECT_TRUE(state->targets.is_deliverable("a"));
}

TEST_F(DeliveryHooksTest, a_stop_with_our_own_window_in_front_leaves_the_start_target) {
    windows->active = editor.window;
    services->remember_target(fixture.app, "a");
    windows->active = own_window;
    hooks->refresh_delivery_target(fixture.app, "a");
    EXPECT_EQ(state->targets.entry("a")->stop_target, std::nullopt);
    EXPECT_EQ(state->targets.delivery_target("a", true), editor);
}

TEST_F(DeliveryHooksTest, the_pages_reports_mark_capturing_canceled_and_refused) {
    windows->active = editor.window;
    services->remember_target(fixture.app, "a");
    services->remember_target(fixture.app, "b");
    services->delivery_state(fixture.app, "a", "capturing");
    EXPECT_TRUE(state->targets.is_deliverable("a"));
    EXPECT_FALSE(hooks->attempt_canceled(fixture.app, "a"));
    services->delivery_state(fixture.app, "a", "canceled");
    EXPECT_TRUE(hooks->attempt_canceled(fixture.app, "a"));
    EXPECT_FALSE(state->targets.is_deliverable("a"));
    EXPECT_FALSE(hooks->attempt_canceled(fixture.app, "never-seen"));

    services->delivery_state(fixture.app, "b", "refused");
    EXPECT_FALSE(state->targets.entry("b"));
    services->delivery_state(fixture.app, "a", "refused");
    EXPECT_TRUE(state->targets.entry("a"));
}

TEST_F(DeliveryHooksTest, a_fixed_probe_target_replaces_the_pending_one) {
    windows->active = std::nullopt;
    services->remember_target(fixture.app, "a");
    EXPECT_EQ(shell::delivery::pending_target(fixture.app, "a"), std::nullopt);
    shell::delivery::set_pending_target(fixture.app, "a", terminal);
    EXPECT_EQ(shell::delivery::pending_target(fixture.app, "a"), terminal);
    EXPECT_EQ(state->targets.entry("a")->stamp, 1u);
}

TEST(DeliveryHooksAbsent, nothing_is_remembered_before_the_hooks_are_installed) {
    shell::testing::AppFixture fixture;
    shell::delivery::remember_target(fixture.app, "a");
    shell::delivery::refresh_target(fixture.app, "a");
    EXPECT_EQ(shell::delivery::pending_target(fixture.app, "a"), std::nullopt);
    EXPECT_FALSE(shell::delivery::delivery_state(fixture.app));
}

using shell::delivery::LastDelivery;

TEST(LastDelivery, encodes_sorted_compact_keys_with_timing_only_when_the_stop_was_found) {
    const auto stages = nlohmann::json::parse(
        R"({"details":{},"events":[{"elapsed_ms":3,"stage":"paste_sent"}],"recording_id":"r","scope":"s","stop_elapsed_ms":null})");
    struct Case {
        const char* what;
        LastDelivery record;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"pasted, no stop instant", {true, "Pasted.", true, std::nullopt},
         R"({"copied":true,"message":"Pasted.","pasted":true})"},
        {"copied with a trace", {true, "Copied to clipboard.", false, LastDelivery::Timing{412, stages}},
         R"({"copied":true,"message":"Copied to clipboard.","pasted":false,"stages":)" + stages.dump() +
             R"(,"stop_to_delivery_ms":412})"},
        {"a stop without a trace", {false, "Clipboard is busy.", false, LastDelivery::Timing{0, nullptr}},
         R"({"copied":false,"message":"Clipboard is busy.","pasted":false,"stages":null,"stop_to_delivery_ms":0})"},
        {"a message that is not UTF-8", {false, "bad \xff byte", false, std::nullopt},
         "{\"copied\":false,\"message\":\"bad \xEF\xBF\xBD byte\",\"pasted\":false}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shell::delivery::encode_last_delivery(c.record), c.json);
    }
}

TEST(LastDelivery, elapsed_time_is_whole_milliseconds_rounded_down) {
    const auto stop = std::chrono::steady_clock::time_point{} + std::chrono::seconds(10);
    EXPECT_EQ(shell::delivery::whole_ms_since(stop, stop + std::chrono::microseconds(1999999)), 1999u);
    EXPECT_EQ(shell::delivery::whole_ms_since(stop, stop + std::chrono::seconds(3)), 3000u);
    EXPECT_EQ(shell::delivery::whole_ms_since(stop, stop), 0u);
    EXPECT_EQ(shell::delivery::whole_ms_since(stop, stop - std::chrono::seconds(1)), 0u);
}

std::string last_delivery_read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LastDelivery, each_write_replaces_the_file_and_a_failed_write_leaves_the_old_one) {
    platform::testing::ScratchDir root;
    std::filesystem::create_directories(root.path() / "State");
    const auto file = root.path() / "State" / "last-delivery.json";
    ASSERT_TRUE(shell::delivery::write_last_delivery(root.path(), {true, "first", true, std::nullopt}));
    ASSERT_TRUE(shell::delivery::write_last_delivery(root.path(), {true, "second", false, std::nullopt}));
    EXPECT_EQ(last_delivery_read(file), R"({"copied":true,"message":"second","pasted":false})");

    // A folder in the file's place cannot be replaced: the write fails and touches nothing else.
    platform::testing::ScratchDir other;
    std::filesystem::create_directories(other.path() / "State" / "last-delivery.json" / "inside");
    EXPECT_FALSE(shell::delivery::write_last_delivery(other.path(), {true, "x", true, std::nullopt}));
    EXPECT_TRUE(std::filesystem::is_directory(other.path() / "State" / "last-delivery.json" / "inside"));
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(other.path() / "State")) left.push_back(e.path());
    EXPECT_EQ(left.size(), 1u);
}

}  // namespace
