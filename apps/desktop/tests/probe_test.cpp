#include "shell/probe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app_support.h"
#include "shell/commands.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing::main_page;

class ProbeRun : public ::testing::Test, protected testing::AppFixture {
protected:
    ProbeRun() {
        commands::register_commands(app);
        timers.sleep = [this](rt::Duration duration) -> rt::Task<void> {
            std::lock_guard lock(mutex);
            waits.push_back(duration);
            co_return;
        };
    }

    // The run on the fake clock, with what it posted to the main thread carried out.
    void run_probe() {
        install_probe_hooks(app.hooks, timers);
        rt::block_on(runtime, probe_run(app, timers));
        fake.run_posted();
    }

    ProbeTimers timers;
    std::mutex mutex;
    std::vector<rt::Duration> waits;
};

TEST_F(ProbeRun, injects_the_probe_script_into_the_main_page_then_ends_with_2_at_its_limit) {
    fake.create_window({.label = "main", .url = main_page});
    fake.create_window({.label = "overlay", .url = testing::overlay_page});
    run_probe();
    EXPECT_EQ(waits, (std::vector<rt::Duration>{2s, 40000ms}));
    const auto& evaluated = fake.window("main")->evaluated;
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_EQ(evaluated[0], "window.tambleReplayDurationMs=0;" + std::string(probe_script()));
    EXPECT_NE(evaluated[0].find("invoke('probe_result', { result })"), std::string::npos);
    EXPECT_EQ(fake.window("main")->calls, (std::vector<std::string>{"show"})) << "shown, never focused";
    EXPECT_TRUE(fake.window("overlay")->evaluated.empty());
    EXPECT_EQ(fake.exit_code(), probe_timeout_exit_code);
}

TEST_F(ProbeRun, without_a_main_window_it_injects_nothing_and_exits_2_after_its_limit) {
    fake.create_window({.label = "overlay", .url = testing::overlay_page});
    run_probe();
    EXPECT_EQ(waits, (std::vector<rt::Duration>{2s, 40000ms}));
    EXPECT_TRUE(fake.window("overlay")->evaluated.empty());
    EXPECT_EQ(fake.exit_code(), 2);
}

TEST_F(ProbeRun, the_setup_hook_starts_the_run_on_the_runtime) {
    fake.create_window({.label = "main", .url = main_page});
    timers.before_injection = 1ms;
    timers.run_limit = 3ms;
    timers.sleep = nullptr;  // the runtime's own timer
    install_probe_hooks(app.hooks, timers);
    ASSERT_TRUE(app.hooks.start_probe);
    app.hooks.start_probe(app);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fake.exit_code() && std::chrono::steady_clock::now() < deadline) {
        fake.run_posted();
        std::this_thread::sleep_for(1ms);
    }
    fake.run_posted();
    EXPECT_EQ(fake.exit_code(), 2);
    EXPECT_EQ(fake.window("main")->evaluated.size(), 1u);
}

TEST_F(ProbeRun, the_injected_text_sets_the_replay_duration_first) {
    EXPECT_EQ(probe_injection(18446744073709551615ull).substr(0, 52),
              "window.tambleReplayDurationMs=18446744073709551615;\n");
}

TEST_F(ProbeRun, the_replay_probe_commands_check_their_caller_and_refuse) {
    register_shell(true);
    struct Case {
        const char* label;
        const char* page;
        const char* command;
        const char* arguments;
        const char* answer;
    };
    const Case cases[] = {
        {"main", main_page, "dictation_probe_command", R"({"action":"start"})", "Replay probe disabled."},
        {"main", main_page, "dictation_probe_command", R"({"action":"anything"})", "Replay probe disabled."},
        {"main", main_page, "dictation_probe_receipt", "{}", "Replay probe disabled."},
        {"main", main_page, "dictation_probe_receipt", R"({"elapsedMs":12.5,"visibleMs":null})",
         "Replay probe disabled."},
        {"main", testing::overlay_page, "dictation_probe_command", R"({"action":"start"})", "Untrusted document."},
        {"main", testing::tray_page, "dictation_probe_receipt", "{}", "Untrusted document."},
    };
    for (const auto& c : cases) {
        const auto reply = invoke(c.label, c.page, c.command, c.arguments);
        EXPECT_FALSE(reply.ok) << c.command << " " << c.arguments;
        EXPECT_EQ(reply.text, c.answer) << c.label << " " << c.page << " " << c.command << " " << c.arguments;
    }
    EXPECT_FALSE(fake.exit_code());
}

}  // namespace
}  // namespace shell
