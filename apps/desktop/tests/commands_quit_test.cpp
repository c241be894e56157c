#include "shell/commands_quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "app_support.h"
#include "desktop_settings/engine.h"
#include "fake_audio.h"
#include "shell/commands.h"
#include "shell/ducking/notify.h"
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
        app.hooks.notify_worker_and_tray = [this](App&, bool recording, bool cue) {
            notified.push_back({recording, cue});
        };
    }

    void use_engine(int busy_checks) {
        engine = std::make_shared<FakeEngine>(busy_checks);
        services->speech_engine = [this] { return engine; };
    }

    platform::testing::CapturedReply quit_ready() { return invoke("main", main_page, "quit_ready"); }

    std::shared_ptr<Shell> shell;
    std::shared_ptr<commands::QuitServices> services;
    std::shared_ptr<FakeEngine> engine;
    std::atomic<int> recorder_calls{0};
    bool recorder_reachable = true;
    commands::CaptureStatus drain;
    std::mutex mutex;
    std::vector<rt::Duration> slept;
    std::vector<std::pair<bool, bool>> notified;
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
    shell->quitting = true;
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
    shell->quitting = true;
    drain.error = "Recording storage failed; saved audio is retained.";
    drain.drain_confirmed = true;
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(fake.exit_code(), 0);
    EXPECT_EQ(resumes, 0);

    platform::testing::FakeApplication other;
    app.shell = &other;
    other.create_window({.label = "main", .url = main_page});
    shell->quitting = true;
    drain.drain_confirmed = false;
    EXPECT_EQ(quit_ready().text, "null");
    other.run_posted();
    EXPECT_FALSE(other.exit_code());
    EXPECT_FALSE(shell->quitting.load());
    EXPECT_EQ(other.window("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_EQ(resumes, 1) << "an abandoned quit lets the recorder take starts again";
    // Abandoned for unsaved audio, the next quit asks again and abandons again.
    shell->quitting = true;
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

    shell->quitting = true;
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_NEAR(*sound->sink_input_volume("7:player:42"), 0.8f, 0.001f);
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, an_unreachable_recorder_abandons_the_first_quit_and_lets_the_second_through) {
    use_engine(0);
    recorder_reachable = false;
    shell->quitting = true;
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_FALSE(shell->quitting.load());
    EXPECT_FALSE(fake.exit_code());
    EXPECT_EQ(engine->selections(), 0);
    EXPECT_EQ(fake.window("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    // The page asking again without a new quit request finds nothing to finish.
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 1);

    shell->quitting = true;  // a new quit request
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(recorder_calls, 2);
    EXPECT_EQ(engine->selections(), 1);
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, a_recorder_that_answers_again_resets_the_second_chance) {
    recorder_reachable = false;
    shell->quitting = true;
    (void)quit_ready();
    recorder_reachable = true;
    drain.error = "Native capture failed.";
    shell->quitting = true;
    (void)quit_ready();  // reachable, unsaved audio: abandoned
    recorder_reachable = false;
    shell->quitting = true;
    (void)quit_ready();  // unreachable once more counts as a first time
    EXPECT_FALSE(fake.exit_code());
    EXPECT_FALSE(shell->quitting.load());
}

TEST_F(QuitReady, a_recorder_that_is_missing_or_throws_counts_as_unreachable) {
    services->request_drain_status = nullptr;
    shell->quitting = true;
    (void)quit_ready();
    EXPECT_FALSE(fake.exit_code());
    services->request_drain_status = []() -> base::Expected<commands::CaptureStatus, std::string> {
        throw std::runtime_error("recorder thread gone");
    };
    shell->quitting = true;
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, a_worker_that_never_goes_idle_delays_the_exit_by_100_checks) {
    use_engine(-1);
    shell->quitting = true;
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_EQ(engine->checks(), 100);
    EXPECT_EQ(slept.size(), 99u);
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, without_a_speech_engine_it_exits_at_once) {
    shell->quitting = true;
    EXPECT_EQ(quit_ready().text, "null");
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(QuitReady, the_overlay_is_refused_and_nothing_happens) {
    shell->quitting = true;
    EXPECT_EQ(invoke("overlay", "sorvane://localhost/desktop-overlay.html", "quit_ready").text, "Untrusted document.");
    EXPECT_EQ(recorder_calls, 0);
    EXPECT_TRUE(shell->quitting.load());
    EXPECT_FALSE(fake.exit_code());
}

}  // namespace
}  // namespace shell
