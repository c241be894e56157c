// A real program in this process, on the display: WebKitGTK windows with the embedded pages, the
// request hook, the script interface and the policy, driven through script in the pages.
#include "gui_support.h"
#include "page_console.h"
#include "scratch_dir.h"
#include "shell/commands_quit.h"
#include "shell/program.h"
#include "shell/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>

namespace shell {
namespace {

using platform::testing::ScratchDir;

class ProgramGui : public ::testing::Test {
protected:
    // A failure here is kept and reported by every test of the suite: gtest would otherwise run
    // them against a program that is not there.
    static void SetUpTestSuite() {
        if (!gui::have_display()) return;
        // A start-up failure is printed and fails the suite at once; its dialog would wait.
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        root = new ScratchDir("sorvane-gui");
        auto started = Program::start({"--user-root", root->path().string()}, {});
        if (!started) {
            setup_failure = "the program did not start: exit code " + std::to_string(started.error());
            return;
        }
        program = started->release();
        if (auto done = program->setup(); !done) {
            setup_failure = "the setup step failed: exit code " + std::to_string(done.error());
            return;
        }
        for (const char* label : {"main", "overlay", "tray-menu"}) {
            if (!gui::pump_until([&] { return page_ready(label); })) {
                setup_failure = std::string(label) + " never became ready";
                return;
            }
        }
    }
    static void TearDownTestSuite() {
        delete program;
        program = nullptr;
        delete root;
        root = nullptr;
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        if (!setup_failure.empty()) FAIL() << setup_failure;
    }

    static platform::shell::Window* window(std::string_view label) { return program->app().shell->find_window(label); }

    // The result of an async function body in a page, as parsed JSON; a failed script is a string
    // beginning with "error: ".
    static nlohmann::json evaluate(std::string_view label, std::string body) {
        return gui::evaluate_in(window(label), std::move(body));
    }

    static bool page_ready(std::string_view label) {
        return evaluate(label, "return document.readyState === 'complete' && document.body.dataset.ready === 'true';") ==
               true;
    }

    static inline ScratchDir* root = nullptr;
    static inline Program* program = nullptr;
    static inline std::string setup_failure;
};

TEST_F(ProgramGui, the_three_windows_show_their_own_pages) {
    EXPECT_EQ(window("main")->current_url(), "sorvane://localhost/index.html");
    EXPECT_EQ(window("overlay")->current_url(), "sorvane://localhost/desktop-overlay.html");
    EXPECT_EQ(window("tray-menu")->current_url(), "sorvane://localhost/desktop-tray.html");
    EXPECT_TRUE(window("main")->is_visible());
    EXPECT_FALSE(window("overlay")->is_visible());
    EXPECT_FALSE(window("tray-menu")->is_visible());
}

TEST_F(ProgramGui, the_main_page_reaches_the_local_api_in_process) {
    const auto answer = evaluate("main", R"(
        const response = await fetch('/api/v1/health');
        return { status: response.status, type: response.headers.get('content-type'), body: await response.json() };)");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["type"], "application/json");
    EXPECT_EQ(answer["body"]["status"], "ok") << answer.dump();
}

TEST_F(ProgramGui, a_post_body_travels_to_the_router) {
    // No route takes a POST here, so the API's own refusal comes back rather than a page.
    const auto answer = evaluate("main", R"(
        const response = await fetch('/api/v1/health', { method: 'POST', body: 'x'.repeat(300000) });
        return { status: response.status, type: response.headers.get('content-type') };)");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["status"], 405) << answer.dump();
}

TEST_F(ProgramGui, the_dictionary_is_saved_with_its_etag_as_if_match) {
    const auto answer = evaluate("main", R"(
        const loaded = await fetch('/api/v1/vocabulary');
        const tag = loaded.headers.get('etag');
        const body = JSON.stringify({ api_version: '1', data: {
            hints: [{ text: 'Kubernetes', enabled: true }], corrections: [], snippets: [] } });
        const put = (ifMatch) => fetch('/api/v1/vocabulary', { method: 'PUT',
            headers: { 'content-type': 'application/json', 'if-match': ifMatch }, body });
        const saved = await put(tag);
        const stale = await put(tag);
        const stored = await (await fetch('/api/v1/vocabulary')).json();
        return { loaded: loaded.status, tag, saved: saved.status, newTag: saved.headers.get('etag'),
                 stale: stale.status, hints: stored.data.hints.map((h) => h.text) };)");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["loaded"], 200);
    ASSERT_TRUE(answer["tag"].is_string()) << answer.dump();
    EXPECT_EQ(answer["tag"].get<std::string>().size(), 69u);
    EXPECT_EQ(answer["saved"], 200);
    EXPECT_NE(answer["newTag"], answer["tag"]);
    EXPECT_EQ(answer["stale"], 412);
    EXPECT_EQ(answer["hints"], nlohmann::json::array({"Kubernetes"}));
}

TEST_F(ProgramGui, the_other_windows_are_refused_the_api) {
    for (const char* label : {"overlay", "tray-menu"}) {
        const auto answer = evaluate(label, R"(
            const response = await fetch('/api/v1/health');
            return { status: response.status, body: await response.text() };)");
        ASSERT_TRUE(answer.is_object()) << label << " " << answer.dump();
        EXPECT_EQ(answer["status"], 403) << label;
        EXPECT_EQ(answer["body"], "Untrusted document.") << label;
    }
}

TEST_F(ProgramGui, an_inline_script_is_blocked_by_the_policy) {
    gui::expect_page_errors("CONSOLE SECURITY ERROR");
    const auto answer = evaluate("main", R"(
        window.inlineRan = false;
        const violation = new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
          setTimeout(() => resolve('no violation reported'), 5000);
        });
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.body.appendChild(script);
        return { ran: window.inlineRan, directive: await violation };)");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["ran"], false);
    EXPECT_EQ(answer["directive"].get<std::string>().rfind("script-src", 0), 0u) << answer.dump();
}

// The pages' console reaches the tests: what a page throws and logs as an error is seen, and
// would fail any test that did not expect it.
TEST_F(ProgramGui, a_pages_uncaught_exception_and_console_error_are_seen) {
    gui::expect_page_errors("thrown for the console watch");
    gui::expect_page_errors("rejected for the console watch");
    gui::expect_page_errors("told the console watch");
    const auto answer = evaluate("overlay", R"(
        setTimeout(() => { throw new Error('thrown for the console watch'); });
        setTimeout(() => { Promise.reject(new Error('rejected for the console watch')); });
        setTimeout(() => console.error('told the console watch'));
        await new Promise((resolve) => setTimeout(resolve, 200));
        return true;)");
    EXPECT_EQ(answer, true) << answer.dump();
}

TEST_F(ProgramGui, the_page_interface_carries_commands_and_their_refusals) {
    const auto answer = evaluate("main", "return await window.sorvane.core.invoke('data_location', {});");
    EXPECT_EQ(answer["root"], root->path().string());
    const auto refused = evaluate("overlay", R"(
        try { await window.sorvane.core.invoke('data_location', {}); return 'resolved'; }
        catch (error) { return String(error); })");
    EXPECT_EQ(refused, "Untrusted document.");
    const auto builtin = evaluate("tray-menu", R"(
        try { await window.sorvane.core.invoke('plugin:window|hide', {}); return 'resolved'; }
        catch (error) { return String(error); })");
    EXPECT_EQ(builtin, "Command not allowed.");
}

TEST_F(ProgramGui, the_interface_cannot_be_replaced_by_the_page) {
    const auto answer = evaluate("main", R"(
        try { window.sorvane = null; } catch (e) {}
        return typeof window.sorvane.core.invoke;)");
    EXPECT_EQ(answer, "function");
}

TEST_F(ProgramGui, a_frame_gets_neither_the_interface_nor_the_message_handler) {
    const auto answer = evaluate("main", R"(
        const frame = document.createElement('iframe');
        frame.src = '/desktop-tray.html';
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        document.body.appendChild(frame);
        await loaded;
        const inside = frame.contentWindow;
        const result = {
          loaded: inside.location.pathname,
          shell: typeof inside.sorvane,
          handler: typeof (inside.webkit && inside.webkit.messageHandlers && inside.webkit.messageHandlers.sorvane),
          top: typeof window.sorvane,
        };
        frame.remove();
        return result;)");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["loaded"], "/desktop-tray.html");
    EXPECT_EQ(answer["shell"], "undefined");
    EXPECT_EQ(answer["handler"], "undefined");
    EXPECT_EQ(answer["top"], "object");
}

TEST_F(ProgramGui, reloading_the_main_page_tells_the_overlay_that_nothing_waits) {
    ASSERT_EQ(evaluate("overlay", "document.getElementById('pill').dataset.waiting = '5'; return true;"), true);
    // Marks the document that goes away, so that only the new one counts as loaded.
    ASSERT_EQ(evaluate("main", "window.replacedDocument = true; return true;"), true);
    program->app().state.try_get<Shell>()->waiting_count = 5;
    window("main")->reload();
    EXPECT_TRUE(gui::pump_until([] {
        return evaluate("overlay", "return document.getElementById('pill').dataset.waiting;") == "0";
    }));
    EXPECT_EQ(program->app().state.try_get<Shell>()->waiting_count.load(), 0u);
    ASSERT_TRUE(gui::pump_until([] {
        return evaluate("main", "return !window.replacedDocument && document.body.dataset.ready === 'true';") == true;
    }));
}

TEST_F(ProgramGui, the_main_page_reads_the_window_state_and_the_data_location) {
    const auto answer = evaluate("main", R"(
        const state = await window.sorvane.core.invoke('window_state', {});
        const location = await window.sorvane.core.invoke('data_location', {});
        return { state, location };)");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["state"], nlohmann::json({{"maximized", false}}));
    EXPECT_EQ(answer["location"]["root"], root->path().string());
}

TEST_F(ProgramGui, the_overlay_is_refused_the_main_pages_commands) {
    for (const char* command : {"window_state", "quit_ready", "capture_start", "open_data_folder"}) {
        const auto refused = evaluate("overlay", std::string(R"(
            try { await window.sorvane.core.invoke(')") + command + R"(', {}); return 'resolved'; }
            catch (error) { return String(error); })");
        EXPECT_EQ(refused, "Untrusted document.") << command;
    }
}

TEST_F(ProgramGui, window_commands_maximise_restore_and_hide_the_main_window) {
    const auto toggle = R"(return await window.sorvane.core.invoke('window_command', { command: 'toggle-maximize' });)";
    ASSERT_EQ(evaluate("main", toggle), nullptr);
    EXPECT_TRUE(gui::pump_until([] { return window("main")->is_maximized(); }));
    EXPECT_TRUE(gui::pump_until([] {
        return evaluate("main", "return (await window.sorvane.core.invoke('window_state', {})).maximized;") == true;
    }));
    ASSERT_EQ(evaluate("main", toggle), nullptr);
    EXPECT_TRUE(gui::pump_until([] { return !window("main")->is_maximized(); }));

    const auto unknown = evaluate("main", R"(
        try { await window.sorvane.core.invoke('window_command', { command: 'maximize' }); return 'resolved'; }
        catch (error) { return String(error); })");
    EXPECT_EQ(unknown, "Invalid window command.");

    ASSERT_EQ(evaluate("main", "return await window.sorvane.core.invoke('window_command', { command: 'close' });"),
              nullptr);
    EXPECT_TRUE(gui::pump_until([] { return !window("main")->is_visible(); }));
    EXPECT_NE(window("main"), nullptr);  // hidden, not destroyed
    window("main")->show();
    EXPECT_TRUE(gui::pump_until([] { return window("main")->is_visible(); }));
}

// A recorder that holds its drain answer until the test lets it go, then reports unsaved audio,
// so that quit_ready is slow and ends by abandoning the quit.
struct HeldRecorder {
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;

    base::Expected<commands::CaptureStatus, std::string> answer() {
        std::unique_lock lock(mutex);
        released_signal.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
        commands::CaptureStatus status;
        status.error = "Native capture failed.";
        return status;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_signal.notify_all();
    }
};

TEST_F(ProgramGui, a_synchronous_command_answers_while_a_slow_task_runs) {
    auto recorder = std::make_shared<HeldRecorder>();
    auto services = program->app().state.try_get<commands::QuitServices>();
    ASSERT_TRUE(services);
    services->request_drain_status = [recorder] { return recorder->answer(); };
    auto state = program->app().state.try_get<Shell>();
    // The main page answers the quit request itself; only this test's quit_ready leaves the
    // document, so that it is the one that waits for the recorder.
    ASSERT_EQ(evaluate("main", R"(
        const send = document.dispatchEvent.bind(document);
        document.dispatchEvent = (event) => {
          if (event.type === 'sorvane:invoke' && JSON.parse(event.detail).command === 'quit_ready' && !window.ownQuitReady)
            return true;
          return send(event);
        };
        return true;)"),
              true);
    begin_quit(program->app());

    const auto first = evaluate("main", R"(
        window.answerOrder = [];
        window.ownQuitReady = true;
        window.slowQuit = window.sorvane.core.invoke('quit_ready', {}).then(() => window.answerOrder.push('quit_ready'));
        window.ownQuitReady = false;
        await window.sorvane.core.invoke('window_state', {});
        window.answerOrder.push('window_state');
        return window.answerOrder;)");
    EXPECT_EQ(first, nlohmann::json::array({"window_state"}));
    recorder->release();
    const auto both = evaluate("main", "await window.slowQuit; return window.answerOrder;");
    EXPECT_EQ(both, nlohmann::json::array({"window_state", "quit_ready"}));
    // The quit was abandoned: the program runs on.
    EXPECT_FALSE(state->quitting.load());
    services->request_drain_status = nullptr;
    EXPECT_EQ(evaluate("main", "delete document.dispatchEvent; return typeof document.dispatchEvent;"), "function");
}

TEST_F(ProgramGui, the_overlay_and_tray_pages_draw_what_the_shell_sends) {
    window("overlay")->emit("tamble-session", R"({"kind":"snapshot","epoch":"e","revision":1,"session_id":"s",
        "state":"queued","progress":"retrying_1","audio_saved":true})");
    EXPECT_TRUE(gui::pump_until([] {
        return evaluate("overlay", "return [document.getElementById('title').textContent, document.body.dataset.state];") ==
               nlohmann::json::array({"Retrying 1 of 2", "queued"});
    }));
    // The note's markup must stay text; the panel keeps its minimum width.
    window("tray-menu")->emit("tamble-tray-menu", R"({"rows":[{"kind":"note","label":"<b>x</b>"},
        {"kind":"action","id":"quit","label":"Quit Velloran Sorvane","detail":"","keys":false,"icon":"power",
         "enabled":true}],"theme":null,"direction":"ltr","platform":"linux","reduced_motion":false,
         "max_width":1920,"max_height":1040,"scale":1})");
    EXPECT_TRUE(gui::pump_until([] {
        return evaluate("tray-menu", R"(
            const menu = document.getElementById('menu');
            return [menu.hidden, document.querySelector('.row.item').textContent, document.querySelector('.note b') === null,
                    menu.getBoundingClientRect().width >= 288];)") == nlohmann::json::array({false, "Quit Velloran Sorvane", true, true});
    }));
}

}  // namespace
}  // namespace shell
