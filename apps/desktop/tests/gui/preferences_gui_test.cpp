// The preferences save against the real key grabs on the display: a shortcut that another X client
// holds is refused with the previous settings kept, and the old shortcut still starts a dictation
// when xdotool presses it; saves made while xdotool drags the panel are what a restart reads. Keys
// are sent, so these run alone.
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
        auto done = program->setup();
        ASSERT_TRUE(done) << "the setup step failed: exit code " << done.error();
        ASSERT_TRUE(gui::pump_until([&] {
            return evaluate("return document.readyState === 'complete' && document.body.dataset.ready === 'true';") ==
                   true;
        })) << "the main page never became ready";
        // Beside the main page's own session, which acts on every command.
        ASSERT_EQ(evaluate(R"(
            window.commandLog = [];
            await window.sorvane.event.listen('tamble-command', (e) => { window.commandLog.push(e.payload.action); });
            return true;)"),
                  true);
        ASSERT_TRUE(settled()) << session_state();
    }

    std::string session_state() {
        const auto state = evaluate("return window.tambleDesktopSnapshot ? window.tambleDesktopSnapshot().state : null;");
        return state.is_string() ? state.get<std::string>() : state.dump();
    }
    // The page's session holds no recording that is still coming in.
    bool settled() {
        return gui::pump_until([&] {
            const auto state = session_state();
            return state != "null" && state != "requesting" && state != "capturing" && state != "saving";
        });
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

    std::size_t commands(const char* action) {
        const auto log = evaluate("return window.commandLog;");
        if (!log.is_array()) return 0;
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), nlohmann::json(action)));
    }
    std::size_t starts() { return commands("start"); }
    std::size_t stops() { return commands("stop"); }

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

    // The old shortcut is still grabbed by the program: a held press records until its release.
    keys("xdotool keydown ctrl+shift+F9; sleep 0.3; xdotool keyup F9 shift ctrl");
    EXPECT_TRUE(gui::pump_until([&] { return starts() == 1 && stops() == 1; }, 10s))
        << evaluate("return window.commandLog;").dump();
    // Shortcuts change only once that recording is in.
    ASSERT_TRUE(settled()) << session_state();

    // Once the other client lets go, the same save goes through and the new shortcut starts.
    (*other)->unregister_hotkey(held);
    other->reset();
    EXPECT_EQ(save(R"({"recording":"Ctrl+Alt+Q"})"), "null");
    EXPECT_NE(stored_file().find(R"("recording":"Ctrl+Alt+Q")"), std::string::npos) << stored_file();
    const auto started = starts();
    keys("xdotool keydown ctrl+alt+q; sleep 0.3; xdotool keyup q alt ctrl");
    EXPECT_TRUE(gui::pump_until([&] { return starts() == started + 1; }, 10s))
        << evaluate("return window.commandLog;").dump();
}

TEST_F(PreferencesGui, saves_made_while_the_panel_is_dragged_survive_a_restart) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(save(R"({"placement":"remembered","visibility":"always"})"), "null");
    std::optional<unsigned long> panel;
    ASSERT_TRUE(gui::pump_until([&] {
        auto* overlay = program->app().shell->find_window("overlay");
        if (const auto native = overlay ? overlay->native_id() : std::nullopt) panel = *native;
        return panel.has_value();
    })) << "the panel never got a window";

    // A drag: one xdotool run of many moves, while the saves go on.
    std::string drag = "xdotool";
    for (int step = 0; step < 60; ++step)
        drag += " windowmove " + std::to_string(*panel) + " " + std::to_string(100 + 7 * step) + " " + std::to_string(80 + 3 * step);
    std::atomic<bool> dragged{false};
    std::thread mover([&] {
        (void)std::system(("timeout 20 " + drag + " >/dev/null 2>&1").c_str());
        dragged = true;
    });
    const char* shortcuts[] = {"Ctrl+Alt+R", "Ctrl+Alt+T"};
    std::string last;
    for (int i = 0; !dragged.load() || i < 4; ++i) {
        last = shortcuts[i % 2];
        const auto answer = save(R"({"placement":"remembered","visibility":"always","recording":")" + last + R"("})");
        EXPECT_EQ(answer, "null") << last;
        if (i > 200) break;
    }
    gui::pump_until([&] { return dragged.load(); }, 30s);
    mover.join();
    // The last move reaches memory; then the file holds what memory holds.
    const std::pair<std::int32_t, std::int32_t> end{100 + 7 * 59, 80 + 3 * 59};
    EXPECT_TRUE(gui::pump_until(
        [&] { return program->app().state.try_get<Shell>()->preferences.get().position == end; }, 10s));
    preferences::preferences_state(program->app())->writer.settle();
    const auto held = program->app().state.try_get<Shell>()->preferences.get();
    EXPECT_EQ(held.recording, last);
    EXPECT_EQ(stored_file(), json_records::to_compact(held));

    program.reset();
    ASSERT_NO_FATAL_FAILURE(launch());
    const auto restarted = program->app().state.try_get<Shell>()->preferences.get();
    EXPECT_EQ(json_records::to_compact(restarted), json_records::to_compact(held));
}

}  // namespace
}  // namespace shell
