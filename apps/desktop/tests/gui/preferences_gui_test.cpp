// The preferences save against the real key grabs on the display: a shortcut that another X client
// holds is refused with the previous settings kept, and the old shortcut still starts a dictation
// when xdotool presses it. Keys are sent, so these run alone.
#include "base/uuid.h"
#include "gui_support.h"
#include "json_records/records.h"
#include "platform/global_shortcuts.h"
#include "scratch_dir.h"
#include "shell/preferences/commands.h"
#include "shell/program.h"
#include "shell/shortcut/shortcut_text.h"
#include "shell/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScratchDir;

class PreferencesGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing";
        (void)std::system("timeout 10 xdotool keyup ctrl shift alt F9 F10 q >/dev/null 2>&1");
    }
    void TearDown() override {
        (void)std::system("timeout 10 xdotool keyup ctrl shift alt F9 F10 q >/dev/null 2>&1");
        program.reset();
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }

    void launch() {
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        auto started = Program::start({"--user-root", root.path().string()}, {});
        ASSERT_TRUE(started) << "the program did not start: exit code " << started.error();
        program = std::move(*started);
        // The recorder as the page reports it: the machine may have no sound server.
        preferences::preferences_state(program->app())->services.capture_active =
            [](App&) -> base::Expected<bool, std::string> { return false; };
        auto done = program->setup();
        ASSERT_TRUE(done) << "the setup step failed: exit code " << done.error();
        ASSERT_TRUE(gui::pump_until([&] {
            return evaluate("return document.readyState === 'complete' && document.body.dataset.ready === 'true';") ==
                   true;
        })) << "the main page never became ready";
        ASSERT_EQ(evaluate(R"(
            window.commandLog = [];
            window.sessionEpoch = ')" + epoch + R"(';
            window.sessionRevision = 0;
            window.reportSession = (session_id, state) => window.sorvane.core.invoke('session_event', { message: {
                version: 1, epoch: window.sessionEpoch, kind: 'snapshot', revision: ++window.sessionRevision,
                session_id, state } });
            await window.sorvane.event.listen('tamble-command', async (e) => {
              window.commandLog.push(e.payload.action);
              const states = { start: ['requesting', 'capturing'], stop: ['saving', 'saved'], cancel: ['canceled'] };
              for (const state of states[e.payload.action] || []) await window.reportSession(e.payload.session_id, state);
            });
            await window.reportSession(null, 'idle');
            return true;)"),
                  true);
    }

    nlohmann::json evaluate(std::string body) {
        return gui::evaluate_in(program->app().shell->find_window("main"), std::move(body));
    }

    // The command's answer: "null" text for success, else the error's text.
    std::string save(const std::string& record) {
        const auto answer = evaluate(R"(
            try { return JSON.stringify(await window.sorvane.core.invoke('preferences_save', { preferences: )" +
                                     record + R"( })); }
            catch (e) { return typeof e === 'string' ? e : String(e && e.message || e); })");
        return answer.is_string() ? answer.get<std::string>() : answer.dump();
    }

    std::size_t starts() {
        const auto log = evaluate("return window.commandLog;");
        if (!log.is_array()) return 0;
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), nlohmann::json("start")));
    }

    void keys(const std::string& commands) {
        const std::string command = "timeout 20 sh -c '" + commands + "' >/dev/null 2>&1";
        std::atomic<bool> finished{false};
        std::thread runner([&] {
            (void)std::system(command.c_str());
            finished = true;
        });
        gui::pump_until([&] { return finished.load(); }, 30s);
        runner.join();
    }

    std::string stored_file() {
        std::ifstream in(root.path() / "State" / "shell-preferences.json", std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    ScratchDir root{"sorvane-preferences-gui"};
    std::string epoch = base::Uuid::random_v4().to_string();
    std::unique_ptr<Program> program;
};

TEST_F(PreferencesGui, a_shortcut_another_client_holds_is_refused_and_the_old_one_still_works) {
    // Another X client holds Ctrl+Alt+Q.
    auto other = platform::shortcuts::open_x11_shortcuts([](const platform::shortcuts::Hotkey&, bool) {});
    ASSERT_TRUE(other) << other.error();
    const auto held = *preferences::plugin_shortcut("Ctrl+Alt+Q");
    ASSERT_TRUE((*other)->register_hotkey(held));

    ASSERT_NO_FATAL_FAILURE(launch());
    const auto before = json_records::to_compact(program->app().state.try_get<Shell>()->preferences.get());
    EXPECT_EQ(save(R"({"recording":"Ctrl+Alt+Q"})"), "Shortcut is already in use. Previous settings retained.");
    EXPECT_EQ(json_records::to_compact(program->app().state.try_get<Shell>()->preferences.get()), before);
    EXPECT_EQ(stored_file(), "");

    // The old shortcut is still grabbed by the program.
    keys("xdotool keydown ctrl+shift+F9; sleep 0.3; xdotool keyup F9 shift ctrl");
    EXPECT_TRUE(gui::pump_until([&] { return starts() == 1; }, 10s)) << evaluate("return window.commandLog;").dump();

    // Once the other client lets go, the same save goes through and the new shortcut starts.
    (*other)->unregister_hotkey(held);
    other->reset();
    keys("xdotool keydown ctrl+shift+F9; sleep 0.3; xdotool keyup F9 shift ctrl");  // stops the first session
    gui::pump_until([] { return false; }, 1s);
    EXPECT_EQ(save(R"({"recording":"Ctrl+Alt+Q"})"), "null");
    EXPECT_NE(stored_file().find(R"("recording":"Ctrl+Alt+Q")"), std::string::npos) << stored_file();
    const auto started = starts();
    keys("xdotool keydown ctrl+alt+q; sleep 0.3; xdotool keyup q alt ctrl");
    EXPECT_TRUE(gui::pump_until([&] { return starts() == started + 1; }, 10s))
        << evaluate("return window.commandLog;").dump();
}

}  // namespace
}  // namespace shell
