// The orderly quit of a real program in this process: an end signal reaches the shell's loop, the
// main page hears `tamble-quit`, and the program's exit code comes from the finishing steps.
#include "gui_support.h"
#include "scratch_dir.h"
#include "runtime/time.h"
#include "shell/commands_quit.h"
#include "shell/program.h"
#include "shell/state.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {
namespace {

using platform::testing::ScratchDir;

// Beside the main page's own handling: keeps each `tamble-quit` payload and, when told to, holds
// back the page's quit_ready on its way out of the document (counted), as a page that never
// answers would.
constexpr const char* quit_listener = R"(
    window.quitPayloads = [];
    window.heldAnswers = 0;
    if (window.holdAnswer) {
      const send = document.dispatchEvent.bind(document);
      document.dispatchEvent = (event) => {
        if (event.type === 'sorvane:invoke' && JSON.parse(event.detail).command === 'quit_ready') {
          window.heldAnswers += 1;
          return true;
        }
        return send(event);
      };
    }
    await window.sorvane.event.listen('tamble-quit', (message) => { window.quitPayloads.push(message.payload); });
    return true;)";

class QuitGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        auto started = Program::start({"--user-root", root.path().string()}, {});
        ASSERT_TRUE(started) << "exit code " << started.error();
        program = std::move(*started);
        services = program->app().state.try_get<commands::QuitServices>();
        ASSERT_TRUE(services);
        // The runtime's own timer, counted: whether the quit task's wait ended before the exit.
        services->page_wait = [waits = waits](rt::Duration duration) -> rt::Task<void> {
            ++waits->begun;
            co_await rt::sleep_for(duration);
            ++waits->ended;
        };
    }
    void TearDown() override { ::unsetenv("SORVANE_ERRORS_TO_STDERR"); }

    struct Waits {
        std::atomic<int> begun{0};
        std::atomic<int> ended{0};
    };

    platform::shell::Window* main() { return program->app().shell->find_window("main"); }
    std::shared_ptr<Shell> shell_state() { return program->app().state.try_get<Shell>(); }

    // Evaluates in the main page from inside the running loop; `done` gets the parsed result.
    void evaluate(std::string body, std::function<void(nlohmann::json)> done) {
        auto* window = main();
        if (!window) return done("error: no window");
        window->evaluate(std::move(body), [done = std::move(done)](base::Expected<std::string, std::string> result) {
            done(result ? nlohmann::json::parse(*result, nullptr, false) : nlohmann::json("error: " + result.error()));
        });
    }

    // Runs the program's loop; `step` is called every 50 ms from inside it until it returns false.
    int run_with(std::function<bool()> step) {
        auto* held = new std::function<bool()>(std::move(step));
        const guint source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, 50, [](gpointer data) -> gboolean {
                return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
        const int code = program->run();
        g_source_remove(source);
        return code;
    }

    // Drives the page: once it is ready the listener goes in, then `then` runs from the loop.
    // `hold`: the page's answers never reach the program.
    std::function<bool()> after_listener(bool hold, std::function<bool()> then) {
        auto phase = std::make_shared<int>(0);  // 0 waiting for the page, 1 asked, 2 listening
        return [this, phase, hold, then = std::move(then)]() {
            if (*phase == 0) {
                *phase = 1;
                evaluate("return document.readyState === 'complete' && document.body.dataset.ready === 'true';",
                         [this, phase, hold](nlohmann::json ready) {
                             if (ready != true) {
                                 *phase = 0;
                                 return;
                             }
                             evaluate(std::string("window.holdAnswer = ") + (hold ? "true" : "false") + ";" +
                                          quit_listener,
                                      [phase](nlohmann::json) { *phase = 2; });
                         });
                return true;
            }
            if (*phase == 1) return true;
            return then();
        };
    }

    ScratchDir root{"sorvane-quit-gui"};
    std::unique_ptr<Program> program;
    std::shared_ptr<commands::QuitServices> services;
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();
};

TEST_F(QuitGui, an_end_signal_asks_the_page_and_its_quit_ready_ends_the_program_with_0) {
    bool signalled = false;
    const int code = run_with(after_listener(false, [&] {
        if (!signalled) {
            signalled = true;
            ::raise(SIGTERM);
        }
        return true;
    }));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(waits->begun, 1) << "one quit task";
    EXPECT_EQ(waits->ended, 0) << "the page's answer ended the program, not the task's wait";
}

TEST_F(QuitGui, a_page_that_never_answers_is_left_after_the_wait_and_the_program_ends_with_0) {
    bool signalled = false;
    nlohmann::json payloads;
    nlohmann::json held;
    const int code = run_with(after_listener(true, [&] {
        if (!signalled) {
            signalled = true;
            ::raise(SIGINT);
            return true;
        }
        evaluate("return [window.quitPayloads, window.heldAnswers];", [&](nlohmann::json seen) {
            if (!seen.is_array() || seen.size() != 2) return;
            payloads = seen[0];
            held = seen[1];
        });
        return true;
    }));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(payloads, nlohmann::json::parse("[null]")) << "the page heard tamble-quit once, with null";
    EXPECT_EQ(held, 1) << "the page answered once, and that answer was held back";
    EXPECT_EQ(waits->begun, 1);
    EXPECT_EQ(waits->ended, 1) << "the quit task finished the quit after its wait";
}

TEST_F(QuitGui, an_unsaved_recording_abandons_the_quit_and_the_next_one_ends_the_program) {
    services->request_drain_status = []() -> base::Expected<commands::CaptureStatus, std::string> {
        commands::CaptureStatus unsaved;
        unsaved.error = "Native capture failed.";
        unsaved.drain_confirmed = false;
        return unsaved;
    };
    int phase = 0;
    bool shown_after_abandon = false;
    nlohmann::json payloads;
    const int code = run_with(after_listener(false, [&] {
        auto state = shell_state();
        switch (phase) {
            case 0:
                main()->hide();
                ::raise(SIGHUP);
                phase = 1;
                return true;
            case 1:
                // The page answered; the recorder's answer abandons the quit.
                if (state->quitting.load() || state->quit_finishing.load() != 1) return true;
                phase = 2;
                // Runs after the window was brought forward, which was posted before the flag fell.
                program->app().shell->post([&] {
                    shown_after_abandon = main()->is_visible();
                    evaluate("return window.quitPayloads;", [&](nlohmann::json seen) {
                        payloads = seen;
                        // The audio is safe now: the next quit request goes through.
                        services->request_drain_status = []() -> base::Expected<commands::CaptureStatus, std::string> {
                            return commands::CaptureStatus{};
                        };
                        ::raise(SIGTERM);
                    });
                });
                return true;
            default:
                return true;
        }
    }));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shown_after_abandon) << "an abandoned quit brings the main window forward";
    EXPECT_EQ(payloads, nlohmann::json::parse("[null]"));
    EXPECT_EQ(waits->begun, 2) << "the second quit starts a task of its own";
    EXPECT_EQ(waits->ended, 0);
    EXPECT_EQ(shell_state()->quit_generation.load(), 2u);
}

}  // namespace
}  // namespace shell
