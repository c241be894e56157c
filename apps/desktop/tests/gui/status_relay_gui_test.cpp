// The status relay in a real program on the display: the main page hears the recorder's capture
// status and the overlay page the speech model's state, without any dictation.
#include "gui_support.h"
#include "scratch_dir.h"
#include "shell/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace shell {
namespace {

class StatusRelayGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gui::have_display()) return;
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        relay_root = new platform::testing::ScratchDir("sorvane-relay-gui");
        auto started = Program::start({"--user-root", relay_root->path().string()}, {});
        if (!started) {
            relay_failure = "the program did not start: exit code " + std::to_string(started.error());
            return;
        }
        relay_program = started->release();
        if (auto done = relay_program->setup(); !done) {
            relay_failure = "the setup step failed: exit code " + std::to_string(done.error());
            return;
        }
        for (const char* label : {"main", "overlay"}) {
            if (!gui::pump_until([&] {
                    return evaluate(label, "return document.readyState === 'complete' && document.body.dataset.ready === 'true';") ==
                           true;
                })) {
                relay_failure = std::string(label) + " never became ready";
                return;
            }
        }
    }
    static void TearDownTestSuite() {
        delete relay_program;
        relay_program = nullptr;
        delete relay_root;
        relay_root = nullptr;
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        if (!relay_failure.empty()) FAIL() << relay_failure;
    }
    static nlohmann::json evaluate(std::string_view label, std::string body) {
        return gui::evaluate_in(relay_program->app().shell->find_window(label), std::move(body));
    }
    // The payload of the next `event` the page hears, or "none" after 10 s.
    static nlohmann::json next_event(std::string_view label, const std::string& event) {
        return evaluate(label, "return await new Promise((resolve) => {"
                               "  window.sorvane.event.listen('" + event + "', (e) => resolve(e.payload));"
                               "  setTimeout(() => resolve('none'), 10000);"
                               "});");
    }

    static inline platform::testing::ScratchDir* relay_root = nullptr;
    static inline Program* relay_program = nullptr;
    static inline std::string relay_failure;
};

TEST_F(StatusRelayGui, the_pages_hear_the_capture_status_and_the_model_state) {
    const auto status = next_event("main", "tamble-capture-status");
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_EQ(status["active"], false);
    EXPECT_TRUE(status.contains("level_sequence")) << status.dump();

    const auto model = next_event("overlay", "tamble-model");
    ASSERT_TRUE(model.is_object()) << model.dump();
    EXPECT_TRUE(model["worker"]["state"].is_string()) << model.dump();
    EXPECT_TRUE(model["weights"]["state"].is_string()) << model.dump();
}

}  // namespace
}  // namespace shell
