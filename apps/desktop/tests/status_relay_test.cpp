#include "shell/relay/status_relay.h"

#include "app_support.h"
#include "json_records/records.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace shell {
namespace {

using namespace std::chrono_literals;
using Emitted = std::vector<std::pair<std::string, std::string>>;
using platform::shell::Monitor;
using platform::shell::Point;
using platform::shell::Rect;

constexpr const char* relay_job_id = "5f0c7c1e-8a4b-4c1e-9d3a-2b6f1e0a9c47";

// The relay's clock: each cycle's sleep waits for the test to let one cycle through.
class CycleClock {
public:
    rt::Task<void> sleep() {
        {
            std::lock_guard lock(mutex_);
            ++sleeps_;
            asked_.notify_all();
        }
        co_await tick_.notified();
    }
    // Lets one cycle run and waits until the relay sleeps again.
    bool run_cycle() {
        std::unique_lock lock(mutex_);
        const int before = sleeps_;
        tick_.notify_one();
        return asked_.wait_for(lock, 30s, [&] { return sleeps_ > before; });
    }
    bool started() {
        std::unique_lock lock(mutex_);
        return asked_.wait_for(lock, 30s, [&] { return sleeps_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable asked_;
    int sleeps_ = 0;
    rt::Notify tick_;
};

class StatusRelay : public ::testing::Test, protected testing::AppFixture {
protected:
    StatusRelay() {
        for (const char* label : {"main", "overlay"}) (void)fake.create_window({.label = label});
        shell = register_shell();
        sources.sleep = [this](std::chrono::steady_clock::duration) { return clock.sleep(); };
        // A recorder that answers is always waited for here; one test sets a short bound.
        sources.recorder_bound = 30s;
        sources.capture_status = [this]() -> base::Expected<recorder::CaptureStatus, std::string> {
            ++recorder_asked;
            if (recorder_gone) return base::fail(std::string("Native recorder is unavailable."));
            recorder::CaptureStatus status;
            status.elapsed = ++answers;
            return status;
        };
        sources.job_record = [](base::Uuid id) -> rt::Task<std::optional<std::string>> {
            co_return std::optional<std::string>("{\"id\":\"" + id.to_string() + "\"}");
        };
        sources.model_state = []() -> rt::Task<std::optional<std::string>> {
            co_return std::optional<std::string>(R"({"worker":{"state":"idle"},"weights":{"state":"verifying","bytes":3}})");
        };
    }
    ~StatusRelay() override { runtime.stop(); }

    void start() {
        rt::spawn(app.executor, relay::relay_status_events(app, sources), "status relay");
        ASSERT_TRUE(clock.started());
    }
    // Runs `count` cycles and hands what they emitted to the windows.
    void cycles(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(clock.run_cycle());
        fake.run_posted();
    }
    Emitted& emitted(const char* label) { return fake.window(label)->emitted; }
    static std::string capture_status(std::uint64_t elapsed) {
        recorder::CaptureStatus status;
        status.elapsed = elapsed;
        return recorder::to_vec(status);
    }

    CycleClock clock;
    relay::StatusSources sources;
    std::shared_ptr<Shell> shell;
    std::atomic<int> recorder_asked{0};
    std::atomic<int> answers{0};
    std::atomic<bool> recorder_gone{false};
};

TEST_F(StatusRelay, each_cycle_sends_the_capture_status_and_every_fifth_the_model_state) {
    start();
    cycles(5);
    EXPECT_EQ(emitted("main"), (Emitted{{"tamble-capture-status", capture_status(1)},
                                        {"tamble-capture-status", capture_status(2)},
                                        {"tamble-capture-status", capture_status(3)},
                                        {"tamble-capture-status", capture_status(4)},
                                        {"tamble-capture-status", capture_status(5)}}));
    EXPECT_EQ(emitted("overlay"),
              (Emitted{{"tamble-model", R"({"worker":{"state":"idle"},"weights":{"state":"verifying","bytes":3}})"}}));
}

TEST_F(StatusRelay, an_unchanged_idle_status_and_model_state_are_not_sent_every_cycle) {
    // The recorder answers idle, idle, idle, then a capture for three cycles, then idle again.
    std::atomic<int> asked{0};
    sources.capture_status = [&asked]() -> base::Expected<recorder::CaptureStatus, std::string> {
        const int n = ++asked;
        recorder::CaptureStatus status;
        status.active = n >= 4 && n <= 6;
        return status;
    };
    static constexpr const char* model_a = R"({"worker":{"state":"idle"},"weights":{"state":"verifying","bytes":3}})";
    static constexpr const char* model_b = R"({"worker":{"state":"starting"},"weights":{"state":"verifying","bytes":3}})";
    static_assert(relay::model_state_repeat == 10);
    auto rounds = std::make_shared<std::atomic<int>>(0);
    sources.model_state = [rounds]() -> rt::Task<std::optional<std::string>> {
        co_return std::optional<std::string>(++*rounds <= 11 ? model_a : model_b);
    };
    recorder::CaptureStatus idle, active;
    active.active = true;
    const std::pair<std::string, std::string> idle_sent{"tamble-capture-status", recorder::to_vec(idle)};
    const std::pair<std::string, std::string> active_sent{"tamble-capture-status", recorder::to_vec(active)};
    start();
    cycles(8);
    EXPECT_EQ(emitted("main"), (Emitted{idle_sent, active_sent, active_sent, active_sent, idle_sent}));

    // The same model state every round is sent at the first round and again ten rounds later; a
    // changed one at once.
    cycles(5 * 12 - 8);
    EXPECT_EQ(emitted("overlay"), (Emitted{{"tamble-model", model_a}, {"tamble-model", model_a}, {"tamble-model", model_b}}));
    // An unchanged idle status goes out again as often as a model state, for a page loaded since.
    EXPECT_EQ(emitted("main"), (Emitted{idle_sent, active_sent, active_sent, active_sent, idle_sent, idle_sent}));
}

TEST_F(StatusRelay, the_awaited_job_is_sent_again_only_while_the_page_waits_for_it) {
    struct Case {
        const char* snapshot;
        bool resent;
    };
    const std::string queued = std::string(R"({"state":"queued","job_id":")") + relay_job_id + "\"}";
    const std::string transcribing = std::string(R"({"state":"transcribing","job_id":")") + relay_job_id + "\"}";
    const std::string succeeded = std::string(R"({"state":"succeeded","job_id":")") + relay_job_id + "\"}";
    const Case cases[] = {
        {queued.c_str(), true},
        {transcribing.c_str(), true},
        {succeeded.c_str(), false},
        {R"({"state":"queued","job_id":"abc"})", false},
        {R"({"state":"queued","job_id":7})", false},
        {R"({"state":"queued"})", false},
        {R"(["queued"])", false},
        {"not json", false},
    };
    recorder_gone = true;
    start();
    for (const auto& c : cases) {
        shell->session_snapshot.set(std::string(c.snapshot));
        emitted("main").clear();
        cycles(1);
        const Emitted expected = c.resent ? Emitted{{"tamble-job-status", std::string(R"({"id":")") + relay_job_id + "\"}"}}
                                          : Emitted{};
        EXPECT_EQ(emitted("main"), expected) << c.snapshot;
    }
    shell->session_snapshot.set(std::nullopt);
    emitted("main").clear();
    cycles(1);
    EXPECT_TRUE(emitted("main").empty());
}

TEST_F(StatusRelay, pauses_while_quitting_and_goes_on_after_an_abandoned_quit) {
    start();
    cycles(1);
    ASSERT_EQ(emitted("main").size(), 1u);
    shell->quitting = true;
    cycles(7);
    EXPECT_EQ(emitted("main").size(), 1u);
    EXPECT_TRUE(emitted("overlay").empty());
    // The quit was abandoned: the relay is still there and the pages hear from it again.
    shell->quitting = false;
    cycles(4);
    EXPECT_EQ(emitted("main").size(), 5u);
    EXPECT_EQ(emitted("main").back(), (std::pair<std::string, std::string>{"tamble-capture-status", capture_status(5)}));
    EXPECT_EQ(emitted("overlay").size(), 1u);
}

TEST_F(StatusRelay, a_recorder_that_does_not_answer_costs_only_its_own_step) {
    std::promise<void> release;
    auto released = release.get_future().share();
    sources.capture_status = [this, released]() -> base::Expected<recorder::CaptureStatus, std::string> {
        ++recorder_asked;
        released.wait();
        recorder::CaptureStatus status;
        status.active = true;
        return status;
    };
    sources.recorder_bound = 50ms;
    shell->session_snapshot.set(std::string(R"({"state":"transcribing","job_id":")") + relay_job_id + "\"}");
    start();
    cycles(3);
    // One request is out, and the other steps went on without its answer.
    EXPECT_EQ(recorder_asked.load(), 1);
    EXPECT_EQ(emitted("main").size(), 3u);
    for (const auto& [event, payload] : emitted("main")) EXPECT_EQ(event, "tamble-job-status");

    // Once it answers, a coming cycle sends what it said.
    release.set_value();
    recorder::CaptureStatus active;
    active.active = true;
    const std::pair<std::string, std::string> answer{"tamble-capture-status", recorder::to_vec(active)};
    bool sent = false;
    for (int i = 0; i < 200 && !sent; ++i) {
        cycles(1);
        sent = std::find(emitted("main").begin(), emitted("main").end(), answer) != emitted("main").end();
    }
    EXPECT_TRUE(sent);
}

TEST_F(StatusRelay, a_recorder_at_rest_is_read_without_a_request_and_asked_again_once_it_records) {
    recorder::CaptureStatus idle;
    std::atomic<bool> at_rest{true};
    sources.capture_at_rest = [&]() -> std::optional<recorder::CaptureStatus> {
        if (!at_rest) return std::nullopt;
        return idle;
    };
    start();
    cycles(3);
    EXPECT_EQ(recorder_asked.load(), 0);
    EXPECT_EQ(emitted("main"), (Emitted{{"tamble-capture-status", recorder::to_vec(idle)}}));
    // A live capture has no resting status: every cycle asks the recorder again.
    at_rest = false;
    cycles(2);
    EXPECT_EQ(recorder_asked.load(), 2);
    EXPECT_EQ(emitted("main").back(), (std::pair<std::string, std::string>{"tamble-capture-status", capture_status(2)}));
}

TEST_F(StatusRelay, a_gone_recorder_sends_no_capture_status) {
    recorder_gone = true;
    start();
    cycles(5);
    EXPECT_TRUE(emitted("main").empty());
    EXPECT_EQ(emitted("overlay").size(), 1u);
    EXPECT_EQ(recorder_asked.load(), 5);
}

TEST_F(StatusRelay, the_panel_follows_the_pointer_unless_the_overlay_is_off) {
    fake.monitor_list = {Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
                         Monitor{{1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, 1.0, false}};
    auto* overlay = fake.window("overlay");
    overlay->has_outer = true;
    overlay->outer = {904, 972, 112, 44};
    int placed = 0;
    app.hooks.place_panel = [&](App&) { ++placed; };
    recorder_gone = true;
    start();
    // Hidden, the panel stays put wherever the pointer goes.
    overlay->hide();
    fake.pointer_at = Point{2500, 500};
    cycles(2);
    EXPECT_EQ(placed, 0);
    overlay->show();
    fake.pointer_at = Point{500, 500};
    cycles(1);
    EXPECT_EQ(placed, 0);
    fake.pointer_at = Point{2500, 500};
    cycles(1);
    EXPECT_EQ(placed, 1);
    auto preferences = shell->preferences.get();
    preferences.visibility = "off";
    shell->preferences.set(preferences);
    cycles(2);
    EXPECT_EQ(placed, 1);
}

TEST(PanelFollow, the_pointer_has_left_only_for_another_known_monitor_outside_the_panel) {
    const std::vector<Monitor> two{Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
                                   Monitor{{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5, false}};
    const Rect panel{904, 972, 112, 44};
    struct Case {
        const char* name;
        std::optional<Point> pointer;
        std::optional<Rect> panel;
        std::vector<Monitor> monitors;
        bool left;
    };
    const Case cases[] = {
        {"same monitor", Point{10, 10}, panel, two, false},
        {"other monitor", Point{2000, 10}, panel, two, true},
        {"over the panel", Point{910, 980}, panel, two, false},
        {"panel straddling, centre on the other monitor", Point{100, 100}, Rect{1900, 10, 112, 44}, two, true},
        {"panel on no monitor", Point{100, 100}, Rect{-5000, 10, 112, 44}, two, true},
        {"pointer on no monitor", Point{-100, -100}, panel, two, false},
        {"pointer unknown", std::nullopt, panel, two, false},
        {"panel unknown", Point{2000, 10}, std::nullopt, two, false},
        {"no monitors", Point{2000, 10}, panel, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::pointer_left_panel_monitor(c.pointer, c.panel, c.monitors), c.left) << c.name;
}

TEST_F(StatusRelay, every_announced_job_reaches_the_main_page_and_a_lag_is_skipped) {
    rt::BroadcastRing<jobs::disk::JobSnapshot> ring(2);
    auto changes = ring.subscribe();
    auto job = [](std::uint64_t created) {
        jobs::Job record;
        record.created_at_ms = created;
        return std::make_shared<const jobs::Job>(record);
    };
    // Three sent before the relay reads: the first is lost to the lag, the other two arrive.
    ring.send(job(1));
    ring.send(job(2));
    ring.send(job(3));
    std::promise<void> ended;
    auto done = ended.get_future();
    auto relay_then_note = [](App& app, rt::BroadcastRing<jobs::disk::JobSnapshot>::Receiver changes,
                              std::promise<void>& ended) -> rt::Task<void> {
        co_await relay::relay_job_status(app, std::move(changes));
        ended.set_value();
    };
    rt::spawn(app.executor, relay_then_note(app, std::move(changes), ended), "job-status relay");
    ring.close();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    fake.run_posted();
    EXPECT_EQ(emitted("main"), (Emitted{{"tamble-job-status", json_records::to_compact(*job(2))},
                                        {"tamble-job-status", json_records::to_compact(*job(3))}}));
}

}  // namespace
}  // namespace shell
