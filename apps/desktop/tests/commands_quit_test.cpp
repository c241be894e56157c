#include "shell/commands_quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app_support.h"
#include "desktop_settings/engine.h"
#include "fake_audio.h"
#include "shell/commands.h"
#include "shell/ducking/notify.h"
#include "runtime/sync.h"
#include "shell/state.h"

namespace shell {
namespace {

using testing::main_page;

using namespace std::chrono_literals;

// A speech engine whose worker goes idle after a number of checks (never, when negative).
class FakeEngine final : public desktop_settings::SpeechEngine {
public:
    explicit FakeEngine(int busy_checks) : busy_checks_(busy_checks) {}

    bool has_model(std::string_view) const override { return true; }
    std::optional<std::string> selected_model() const override {
        std::lock_guard lock(mutex_);
        return selected_;
    }
    std::uint64_t active_recordings() const override { return 0; }
    std::shared_ptr<void> hold_recording() override { return std::make_shared<int>(0); }
    rt::Task<api::Result<desktop_settings::ModelsGuard>> try_lock_models() override {
        co_return desktop_settings::ModelsGuard(std::make_shared<int>(0));
    }
    api::Result<void> select_model(const desktop_settings::ModelsGuard&, std::optional<std::string> id) override {
        std::lock_guard lock(mutex_);
        selected_ = std::move(id);
        ++selections_;
        return {};
    }
    desktop_settings::WeightsState install_state(std::string_view) const override { return {}; }
    std::optional<std::string> ready_model() const override { return std::nullopt; }
    desktop_settings::WorkerState worker_state() const override {
        const int check = ++checks_;
        if (busy_checks_ < 0 || check <= busy_checks_)
            return desktop_settings::worker::Ready{"base", "cpu", "cpu", 0, 0};
        return desktop_settings::worker::Idle{};
    }
    desktop_settings::ExecutionStatus execution() const override { return {}; }
    std::optional<std::string> problem() const override { return std::nullopt; }

    int checks() const { return checks_; }
    int selections() const {
        std::lock_guard lock(mutex_);
        return selections_;
    }

private:
    int busy_checks_;
    mutable std::atomic<int> checks_{0};
    mutable std::mutex mutex_;
    std::optional<std::string> selected_ = "base";
    int selections_ = 0;
};

// The quit task's wait for the page, held until the test lets one pass: the fake clock of these
// tests. A wait that is never let pass stays suspended until the runtime stops.
class HeldWaits {
public:
    std::function<rt::Task<void>(rt::Duration)> wait() {
        return [this](rt::Duration duration) -> rt::Task<void> {
            std::shared_ptr<rt::Notify> gate;
            {
                std::lock_guard lock(mutex_);
                const std::size_t index = durations_.size();
                durations_.push_back(duration);
                while (gates_.size() <= index) gates_.push_back(std::make_shared<rt::Notify>());
                gate = gates_[index];
            }
            co_await gate->notified();
        };
    }
    // Lets the `index`th wait pass, also one that has not begun yet.
    void pass(std::size_t index) {
        std::shared_ptr<rt::Notify> gate;
        {
            std::lock_guard lock(mutex_);
            while (gates_.size() <= index) gates_.push_back(std::make_shared<rt::Notify>());
            gate = gates_[index];
        }
        gate->notify_one();
    }
    std::vector<rt::Duration> durations() const {
        std::lock_guard lock(mutex_);
        return durations_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<rt::Notify>> gates_;
    std::vector<rt::Duration> durations_;
};

class QuitReady : public ::testing::Test, protected testing::AppFixture {
protected:
    QuitReady() {
        commands::register_commands(app);
        fake.create_window({.label = "main", .url = main_page});
        shell = register_shell();
        services = app.state.try_get<commands::QuitServices>();
        services->request_drain_status = [this]() -> base::Expected<commands::CaptureStatus, std::string> {
            ++recorder_calls;
            if (!recorder_reachable) return base::fail(std::string("Native recorder is unavailable."));
            return drain;
        };
        services->sleep = [this](rt::Duration duration) -> rt::Task<void> {
            std::lock_guard lock(mutex);
            slept.push_back(duration);
            co_return;
        };
        services->page_wait = page_waits.wait();
        app.hooks.notify_worker_and_tray = [this](App&, bool recording, bool cue) {
            std::lock_guard lock(mutex);
            notified.push_back({recording, cue});
        };
    }
    ~QuitReady() override { runtime.stop(); }

    void use_engine(int busy_checks) {
        engine = std::make_shared<FakeEngine>(busy_checks);
        services->speech_engine = [this] { return engine; };
    }

    platform::testing::CapturedReply quit_ready() { return invoke("main", main_page, "quit_ready"); }

    // A quit request whose quit task waits until the test lets it pass.
    void request_quit() { shell::begin_quit(app); }

    // Runs what the runtime posts to the main thread until `done` holds (false after 20 s, a hang).
    bool settles(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            fake.run_posted();
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fake.run_posted();
        return true;
    }

    std::size_t quit_events() {
        std::size_t count = 0;
        for (const auto& [event, payload] : fake.window("main")->emitted)
            if (event == "tamble-quit" && payload == "null") ++count;
        return count;
    }

    std::shared_ptr<Shell> shell;
    std::shared_ptr<commands::QuitServices> services;
    std::shared_ptr<FakeEngine> engine;
    std::atomic<int> recorder_calls{0};
    bool recorder_reachable = true;
    commands::CaptureStatus drain;
    std::mutex mutex;
    std::vector<rt::Duration> slept;
    std::vector<std::pair<bool, bool>> notified;
    HeldWaits page_waits;
};

TEST_F(QuitReady, without_a_quit_in_progress_it_answers_null_and_changes_nothing) {
    const auto reply = quit_ready();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(recorder_calls, 0);
    EXPECT_TRUE(notified.empty());
    EXPECT_FALSE(fake.exit_code());
}

TEST_F(QuitReady, a_drained_recorder_lets_the_quit_unload_the_model_and_exit_0) {
    use_engine(2);
    request_quit();
    const auto reply = quit_ready();
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(notified, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(recorder_calls, 1);
    EXPECT_EQ(engine->selections(), 1);
    EXPECT_EQ(engine->selected_model(), std::nullopt);
    EXPECT_EQ(engine->checks(), 3);
    EXPECT_EQ(slept, (std::vector<rt::Duration>{50ms, 50ms}));
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, an_error_with_a_confirmed_drain_proceeds_and_one_without_abandons) {
    int resumes = 0;
    services->request_resume = [&] { ++resumes; };
    request_quit();
    drain.error = "Recording storage failed; saved audio is retained.";
    drain.drain_confirmed = true;
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(fake.exit_code(), 0);
    EXPECT_EQ(resumes, 0);

    // The same state on a program that did not exit: a fresh quit there.
    platform::testing::FakeApplication other;
    app.shell = &other;
    other.create_window({.label = "main", .url = main_page});
    shell->quitting = false;
    request_quit();
    drain.drain_confirmed = false;
    EXPECT_EQ(quit_ready().text, "null");
    other.run_posted();
    EXPECT_FALSE(other.exit_code());
    EXPECT_FALSE(shell->quitting.load());
    EXPECT_EQ(other.window("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_EQ(resumes, 1) << "an abandoned quit lets the recorder take starts again";
    // Abandoned for unsaved audio, the next quit asks again and abandons again.
    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_FALSE(other.exit_code());
    app.shell = &fake;
}

TEST_F(QuitReady, the_quit_waits_until_the_ducking_thread_restored_other_programs) {
    auto sound = std::make_shared<platform::testing::FakeAudio>();
    sound->set_sink_input("7:player:42", 0.8f);
    auto workers = std::make_shared<audio::AudioWorkers>();
    workers->ducking = audio::spawn_ducking_thread(sound, root / "ducking-recovery.json");
    app.state.manage(workers);
    audio::set_ducking_acknowledged(*workers->ducking, true).wait();
    ASSERT_NEAR(*sound->sink_input_volume("7:player:42"), 0.16f, 0.001f);

    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_NEAR(*sound->sink_input_volume("7:player:42"), 0.8f, 0.001f);
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, an_unreachable_recorder_abandons_the_first_quit_and_lets_the_second_through) {
    use_engine(0);
    recorder_reachable = false;
    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_FALSE(shell->quitting.load());
    EXPECT_FALSE(fake.exit_code());
    EXPECT_EQ(engine->selections(), 0);
    EXPECT_EQ(fake.window("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    // The page asking again without a new quit request finds nothing to finish.
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 1);

    request_quit();  // a new quit request
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 2);
    EXPECT_EQ(engine->selections(), 1);
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, the_clipboard_goes_to_the_clipboard_manager_only_when_the_program_exits) {
    std::atomic<int> hand_overs{0};
    services->hand_over_clipboard = [&hand_overs] { ++hand_overs; };
    recorder_reachable = false;
    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_FALSE(fake.exit_code());
    EXPECT_EQ(hand_overs, 0) << "an abandoned quit keeps serving the clipboard";

    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(fake.exit_code(), 0);
    EXPECT_EQ(hand_overs, 1);
}

TEST_F(QuitReady, a_recorder_that_answers_again_resets_the_second_chance) {
    recorder_reachable = false;
    request_quit();
    (void)quit_ready();
    recorder_reachable = true;
    drain.error = "Native capture failed.";
    request_quit();
    (void)quit_ready();  // reachable, unsaved audio: abandoned
    recorder_reachable = false;
    request_quit();
    (void)quit_ready();  // unreachable once more counts as a first time
    EXPECT_FALSE(fake.exit_code());
    EXPECT_FALSE(shell->quitting.load());
}

TEST_F(QuitReady, a_recorder_that_is_missing_or_throws_counts_as_unreachable) {
    services->request_drain_status = nullptr;
    request_quit();
    (void)quit_ready();
    EXPECT_FALSE(fake.exit_code());
    services->request_drain_status = []() -> base::Expected<commands::CaptureStatus, std::string> {
        throw std::runtime_error("recorder thread gone");
    };
    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, a_worker_that_never_goes_idle_delays_the_exit_by_100_checks) {
    use_engine(-1);
    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(engine->checks(), 100);
    EXPECT_EQ(slept.size(), 99u);
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, without_a_speech_engine_it_exits_at_once) {
    request_quit();
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, the_overlay_is_refused_and_nothing_happens) {
    request_quit();
    EXPECT_EQ(invoke("overlay", "sorvane://localhost/desktop-overlay.html", "quit_ready").text, "Untrusted document.");
    EXPECT_EQ(recorder_calls, 0);
    EXPECT_TRUE(shell->quitting.load());
    EXPECT_FALSE(fake.exit_code());
}

// ---- the quit request, the quit task and their generations ---------------------------------------

TEST_F(QuitReady, a_quit_request_tells_the_main_page_once_and_starts_one_task) {
    request_quit();
    request_quit();  // a second request within the same quit, as a tray click twice
    EXPECT_TRUE(shell->quitting.load());
    EXPECT_EQ(quit_events(), 1u);
    EXPECT_TRUE(settles([&] { return page_waits.durations().size() == 1; }));
    EXPECT_EQ(page_waits.durations(), (std::vector<rt::Duration>{5s}));
    EXPECT_EQ(recorder_calls, 0) << "nothing finishes before the page answers or the wait ends";
    EXPECT_FALSE(fake.exit_code());
}

TEST_F(QuitReady, a_page_that_never_answers_is_finished_by_the_task_after_its_wait) {
    request_quit();
    page_waits.pass(0);
    ASSERT_TRUE(settles([&] { return fake.exit_code().has_value(); }));
    EXPECT_EQ(fake.exit_code(), 0);
    EXPECT_EQ(recorder_calls, 1);
    // The page answering late finds the quit finished.
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 1);
}

TEST_F(QuitReady, the_task_of_an_abandoned_quit_stays_idle_during_the_next_one) {
    drain.error = "Native capture failed.";
    request_quit();
    EXPECT_EQ(quit_ready().text, "null");  // unsaved audio: abandoned
    ASSERT_FALSE(shell->quitting.load());
    drain = {};
    request_quit();  // the next quit, whose page has not answered yet
    EXPECT_EQ(quit_events(), 2u);

    // The first quit's task wakes: not its quit, so nothing is finished.
    EXPECT_EQ(rt::block_on(runtime, commands::finish_quit(app, 1)), commands::QuitEnd::not_ours);
    page_waits.pass(0);
    ASSERT_TRUE(settles([&] { return page_waits.durations().size() == 2; }));
    page_waits.pass(2);  // the wait of the task run below
    EXPECT_EQ(rt::block_on(runtime, shell::quit_task(app, 1)), commands::QuitEnd::not_ours);
    EXPECT_EQ(recorder_calls, 1);
    EXPECT_TRUE(shell->quitting.load());
    EXPECT_FALSE(fake.exit_code());

    // The second quit ends as its own page answers.
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 2);
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, quit_ready_and_the_task_of_one_quit_finish_it_once) {
    // The task's finishing steps are asking the recorder when the page answers.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    services->request_drain_status = [this, answered]() -> base::Expected<commands::CaptureStatus, std::string> {
        ++recorder_calls;
        answered.wait();
        commands::CaptureStatus unsaved;
        unsaved.error = "Native capture failed.";
        return unsaved;
    };
    request_quit();
    page_waits.pass(0);
    ASSERT_TRUE(settles([&] { return recorder_calls.load() == 1; }));
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 1) << "the page's answer must not run the same quit's steps again";
    answer.set_value();
    ASSERT_TRUE(settles([&] { return !shell->quitting.load(); }));
    EXPECT_FALSE(fake.exit_code()) << "one quit, one decision: abandoned";
    EXPECT_EQ(fake.window("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));

    // The other order: the page answers first and the program exits; the task's wake for that
    // same quit asks nothing and decides nothing.
    services->request_drain_status = [this]() -> base::Expected<commands::CaptureStatus, std::string> {
        ++recorder_calls;
        return commands::CaptureStatus{};
    };
    request_quit();
    const auto generation = shell->quit_generation.load();
    EXPECT_EQ(generation, 2u);
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 2);
    EXPECT_EQ(fake.exit_code(), 0);
    EXPECT_EQ(rt::block_on(runtime, commands::finish_quit(app, generation)), commands::QuitEnd::not_ours);
    EXPECT_EQ(recorder_calls, 2);
}

TEST_F(QuitReady, request_quit_command_starts_a_quit_for_the_main_page_only) {
    const auto refused = invoke("overlay", testing::overlay_page, "request_quit_command");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Untrusted document.");
    EXPECT_FALSE(shell->quitting.load());
    EXPECT_EQ(quit_events(), 0u);

    const auto reply = invoke("main", main_page, "request_quit_command");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "null");
    EXPECT_TRUE(shell->quitting.load());
    EXPECT_EQ(quit_events(), 1u);
}

TEST_F(QuitReady, an_end_signal_of_the_shell_is_a_quit_request) {
    platform::testing::FakeApplication signalled({.exit_requested = [this] { shell::begin_quit(app); }});
    app.shell = &signalled;
    signalled.create_window({.label = "main", .url = main_page});
    signalled.handlers.exit_requested();
    EXPECT_TRUE(shell->quitting.load());
    EXPECT_FALSE(signalled.exit_code()) << "the exit waits for the page";
    EXPECT_EQ(signalled.window("main")->emitted,
              (std::vector<std::pair<std::string, std::string>>{{"tamble-quit", "null"}}));
    app.shell = &fake;
}

TEST(QuitWithoutState, a_quit_request_before_the_shell_state_exists_exits_at_once) {
    testing::AppFixture fixture;
    shell::begin_quit(fixture.app);
    EXPECT_EQ(fixture.fake.exit_code(), 0);
}

}  // namespace
}  // namespace shell
