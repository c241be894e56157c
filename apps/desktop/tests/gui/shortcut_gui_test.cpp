// The real program's shortcuts on the display, pressed with xdotool through the X server's test
// extension: the key grabs and the keyboard observer turn presses and releases into the main
// page's `tamble-command` and `tamble-hotkey`, and the main page's own session acts on them: it
// captures from the sound server and reports back through `session_event`. Every test sends keys,
// so they run alone.
#include "gui_support.h"
#include "platform/keyboard.h"
#include "scratch_dir.h"
#include "cleanup/modes/store.h"
#include "json_records/records.h"
#include "platform/global_shortcuts.h"
#include "shell/program.h"
#include "shell/shortcut/session.h"
#include "shell/state.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScratchDir;

class ShortcutGui : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        // Installed by scripts/setup with the display itself.
        ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing";
        // Every key starts up, whatever an earlier test left down.
        (void)std::system("timeout 10 xdotool keyup ctrl shift alt super F9 F10 k j >/dev/null 2>&1");
    }

    void TearDown() override {
        (void)std::system("timeout 10 xdotool keyup ctrl shift alt super F9 F10 k j >/dev/null 2>&1");
        program.reset();
        watchdog.reset();
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }

    // Starts the program with these shortcut settings in place of the preferences and modes.
    // `dialogs`: start-up messages show as real dialogs instead of going to the error stream.
    // `saved_modes`: the modes come from the mode store's saved settings, as in a real start.
    void launch(ShortcutPreferences preferences, std::vector<ModeShortcutSetting> modes = {}, bool dialogs = false,
                bool saved_modes = false) {
        if (dialogs)
            ::unsetenv("SORVANE_ERRORS_TO_STDERR");
        else
            ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        auto started = Program::start({"--user-root", root.path().string()}, options);
        ASSERT_TRUE(started) << "the program did not start: exit code " << started.error();
        program = std::move(*started);
        // The program's own services, which the delivery already filled; the test sets the rest.
        auto services = shell::shortcut_services(program->app());
        services->preferences = [preferences] { return preferences; };
        if (!saved_modes) {
            services->mode_settings = [modes] { return modes; };
            services->load_modes = {};  // the modes above, not the saved ones
        }
        auto done = program->setup();
        ASSERT_TRUE(done) << "the setup step failed: exit code " << done.error();
        ASSERT_TRUE(gui::pump_until([&] {
            return evaluate("return document.readyState === 'complete' && document.body.dataset.ready === 'true';") ==
                   true;
        })) << "the main page never became ready";
        ASSERT_EQ(evaluate(page_script), true);
        ASSERT_TRUE(wait_for([&] { return session_state() == "idle"; })) << session().dump();
        epoch = session().value("epoch", "");
    }

    // Logs the shell's events as the main page hears them, beside the page's own handling.
    static constexpr const char* page_script = R"(
        window.shortcutLog = [];
        await window.sorvane.event.listen('tamble-hotkey', (e) => {
          window.shortcutLog.push({ type: 'hotkey', chord: e.payload.chord, pressed: e.payload.pressed });
        });
        await window.sorvane.event.listen('tamble-command', (e) => {
          const c = e.payload;
          window.shortcutLog.push({ type: 'command', action: c.action, session_id: c.session_id, epoch: c.epoch });
        });
        return true;)";

    // The main page's session as it reports it.
    nlohmann::json session() { return evaluate("return window.tambleDesktopSnapshot ? window.tambleDesktopSnapshot() : null;"); }
    std::string session_state() {
        const auto snapshot = session();
        return snapshot.is_object() ? snapshot.value("state", "") : "";
    }
    // Whether the page's session has the id and one of the states.
    bool session_is(const nlohmann::json& id, std::initializer_list<std::string_view> states) {
        const auto snapshot = session();
        if (!snapshot.is_object() || snapshot["session_id"] != id) return false;
        const auto state = snapshot.value("state", "");
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    // Past capturing and saving: the recording is in the page's hands, and a new one may start.
    bool session_recorded(const nlohmann::json& id) {
        return session_is(id, {"queued", "transcribing", "success", "saved", "error"});
    }

    nlohmann::json evaluate(std::string body) {
        return gui::evaluate_in(program->app().shell->find_window("main"), std::move(body));
    }

    nlohmann::json page_log() { return evaluate("return window.shortcutLog;"); }

    // The log's entries of one type (and, for commands, one action).
    std::vector<nlohmann::json> entries(const std::string& type, const std::string& action = {}) {
        std::vector<nlohmann::json> out;
        const auto log = page_log();
        if (!log.is_array()) return out;
        for (const auto& entry : log)
            if (entry.value("type", "") == type && (action.empty() || entry.value("action", "") == action))
                out.push_back(entry);
        return out;
    }
    std::size_t count_commands(const std::string& action) { return entries("command", action).size(); }

    // Whether `done` held within `limit`, looking between turns of the main loop.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return gui::pump_until(done, limit);
    }
    // Keeps the main loop turning for `span`, as a held key or an idle moment needs.
    void pass(std::chrono::milliseconds span) { gui::pump_until([] { return false; }, span); }

    // Runs xdotool commands on a thread of their own while this one keeps the main loop going;
    // each run is bounded.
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

    // Ends the test binary with a message unless disarmed in time: a frozen shortcut thread would
    // hold the program's end, and the test, for ever.
    class Watchdog {
    public:
        Watchdog(std::chrono::seconds limit, std::string what)
            : thread_([this, limit, what = std::move(what)] {
                  std::unique_lock lock(mutex_);
                  if (disarmed_.wait_for(lock, limit, [&] { return done_; })) return;
                  std::cerr << what << std::endl;
                  std::_Exit(1);
              }) {}
        ~Watchdog() {
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            disarmed_.notify_all();
            thread_.join();
        }

    private:
        std::mutex mutex_;
        std::condition_variable disarmed_;
        bool done_ = false;
        std::thread thread_;
    };

    ScratchDir root{"sorvane-shortcut-gui"};
    Program::Options options;
    std::string epoch;  // the main page's, once it reported
    std::unique_ptr<Program> program;
    std::optional<Watchdog> watchdog;  // disarmed once the program is gone
};

// Every key the observer of this test sees, including the program's injected ones.
struct SeenKeys {
    std::mutex mutex;
    std::vector<platform::keyboard::KeyEvent> events;

    std::vector<platform::keyboard::KeyEvent> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
};

std::unique_ptr<platform::keyboard::KeyboardObserver> watch_keys(const std::shared_ptr<SeenKeys>& seen) {
    auto observer = platform::keyboard::observe_x11_keyboard([seen](const platform::keyboard::KeyEvent& event) {
        std::lock_guard lock(seen->mutex);
        seen->events.push_back(event);
    });
    return observer ? std::move(*observer) : nullptr;
}

// The presses of keys that type nothing (the program's mask key) among `events`.
std::size_t mask_presses(const std::vector<platform::keyboard::KeyEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& event) {
        return event.down && event.code > 255 && gui::keycode_types_nothing(event.code - 256);
    }));
}

struct ReleaseOrder {
    const char* name;
    const char* keys[3];
};

TEST_F(ShortcutGui, a_held_recording_shortcut_starts_once_and_stops_that_session_when_every_key_is_up) {
    ASSERT_NO_FATAL_FAILURE(launch({}));
    const ReleaseOrder orders[] = {
        {"main key first", {"F9", "shift", "ctrl"}},
        {"main key last", {"ctrl", "shift", "F9"}},
        {"main key between", {"shift", "F9", "ctrl"}},
    };
    std::size_t round = 0;
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        ++round;
        keys("xdotool keydown ctrl+shift+F9");
        ASSERT_TRUE(wait_for([&] { return count_commands("start") == round; })) << page_log().dump();
        const auto id = entries("command", "start").back()["session_id"];
        ASSERT_TRUE(wait_for([&] { return session_is(id, {"capturing"}); })) << session().dump();
        // Held for 3 s: the server repeats F9 all along.
        pass(3s);
        EXPECT_EQ(count_commands("start"), round) << page_log().dump();
        EXPECT_EQ(count_commands("stop"), round - 1) << "stopped while every key was down: " << page_log().dump();
        for (int up = 0; up < 2; ++up) {
            keys(std::string("xdotool keyup ") + order.keys[up]);
            pass(1s);
            EXPECT_EQ(count_commands("stop"), round - 1)
                << "stopped with " << order.keys[2] << " still down: " << page_log().dump();
        }
        keys(std::string("xdotool keyup ") + order.keys[2]);
        ASSERT_TRUE(wait_for([&] { return count_commands("stop") == round; })) << page_log().dump();
        pass(500ms);
        const auto starts = entries("command", "start");
        const auto stops = entries("command", "stop");
        ASSERT_EQ(starts.size(), round) << page_log().dump();
        ASSERT_EQ(stops.size(), round) << page_log().dump();
        EXPECT_EQ(stops.back()["session_id"], starts.back()["session_id"]);
        EXPECT_EQ(stops.back()["epoch"], epoch);
        // The page's capture ended with the recording kept.
        ASSERT_TRUE(wait_for([&] { return session_recorded(id); }, 30s)) << session().dump();
        // One press and one release of the chord reach the page, repeats none.
        const auto hotkeys = entries("hotkey");
        EXPECT_EQ(hotkeys.size(), 2 * round) << page_log().dump();
        if (hotkeys.size() == 2 * round) {
            EXPECT_EQ(hotkeys[2 * round - 2], nlohmann::json({{"type", "hotkey"}, {"chord", "recording"}, {"pressed", true}}));
            EXPECT_EQ(hotkeys[2 * round - 1], nlohmann::json({{"type", "hotkey"}, {"chord", "recording"}, {"pressed", false}}));
        }
    }
}

// The observer repairs its chords between two key events on its own thread. Run back to back while
// another program types, that repair never holds up a key event: the held shortcut still starts and
// stops a session, and an end signal still ends the program.
TEST_F(ShortcutGui, typing_through_back_to_back_idle_repairs_leaves_the_shortcut_working_and_an_end_signal_ends_the_program) {
    options.shortcut_idle_period = 0ms;
    watchdog.emplace(100s, "ShortcutGui: the program never ended; a shortcut thread is frozen");
    ASSERT_NO_FATAL_FAILURE(launch({}));
    keys("end=$(($(date +%s) + 10)); "
         "while [ $(date +%s) -lt $end ]; do xdotool type --delay 4 sorvanetypesalongwhiletherepairruns; done");

    keys("xdotool keydown ctrl+shift+F9");
    ASSERT_TRUE(wait_for([&] { return count_commands("start") == 1; })) << page_log().dump();
    const auto id = entries("command", "start")[0]["session_id"];
    ASSERT_TRUE(wait_for([&] { return session_is(id, {"capturing"}); })) << session().dump();
    keys("xdotool keyup F9 shift ctrl");
    ASSERT_TRUE(wait_for([&] { return count_commands("stop") == 1; })) << "the release never stopped it: " << page_log().dump();
    EXPECT_EQ(entries("command", "stop")[0]["session_id"], id);
    ASSERT_TRUE(wait_for([&] { return session_recorded(id); }, 30s)) << session().dump();

    // The end signal from inside the program's own loop; the quit joins every shortcut thread.
    auto signalled = std::make_shared<std::chrono::steady_clock::time_point>();
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 0,
        [](gpointer data) -> gboolean {
            *static_cast<std::chrono::steady_clock::time_point*>(data) = std::chrono::steady_clock::now();
            ::raise(SIGTERM);
            return G_SOURCE_REMOVE;
        },
        signalled.get(), nullptr);
    const int code = program->run();
    program.reset();
    const auto took = std::chrono::steady_clock::now() - *signalled;
    EXPECT_EQ(code, 0);
    EXPECT_LE(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after SIGTERM";
}

TEST_F(ShortcutGui, in_toggle_mode_a_long_hold_starts_once_and_the_next_press_stops) {
    ShortcutPreferences preferences;
    preferences.toggle = true;
    ASSERT_NO_FATAL_FAILURE(launch(preferences));
    keys("xdotool keydown ctrl+shift+F9");
    ASSERT_TRUE(wait_for([&] { return count_commands("start") == 1; })) << page_log().dump();
    const auto id = entries("command", "start")[0]["session_id"];
    ASSERT_TRUE(wait_for([&] { return session_is(id, {"capturing"}); })) << session().dump();
    pass(2s);
    keys("xdotool keyup F9 shift ctrl");
    pass(1s);
    EXPECT_EQ(count_commands("start"), 1u) << page_log().dump();
    EXPECT_EQ(count_commands("stop"), 0u) << "the release or a repeat stopped it: " << page_log().dump();
    EXPECT_EQ(entries("hotkey").size(), 2u) << page_log().dump();

    keys("xdotool key ctrl+shift+F9");
    ASSERT_TRUE(wait_for([&] { return count_commands("stop") == 1; })) << page_log().dump();
    pass(500ms);
    EXPECT_EQ(count_commands("start"), 1u) << page_log().dump();
    EXPECT_EQ(entries("command", "stop")[0]["session_id"], id);
    EXPECT_TRUE(wait_for([&] { return session_recorded(id); }, 30s)) << session().dump();
}

TEST_F(ShortcutGui, the_cancel_shortcut_cancels_the_running_session_and_its_release_is_silent) {
    ShortcutPreferences preferences;
    preferences.toggle = true;
    ASSERT_NO_FATAL_FAILURE(launch(preferences));
    keys("xdotool key ctrl+shift+F9");
    ASSERT_TRUE(wait_for([&] { return count_commands("start") == 1; })) << page_log().dump();
    const auto id = entries("command", "start")[0]["session_id"];
    ASSERT_TRUE(wait_for([&] { return session_is(id, {"capturing"}); })) << session().dump();
    keys("xdotool key ctrl+shift+F10");
    ASSERT_TRUE(wait_for([&] { return count_commands("cancel") == 1; })) << page_log().dump();
    EXPECT_TRUE(wait_for([&] { return session_is(id, {"canceled"}); })) << session().dump();
    pass(500ms);
    EXPECT_EQ(entries("command", "cancel")[0]["session_id"], id);
    EXPECT_EQ(count_commands("stop"), 0u) << page_log().dump();
    const auto hotkeys = entries("hotkey");
    ASSERT_EQ(hotkeys.size(), 3u) << page_log().dump();
    EXPECT_EQ(hotkeys[2], nlohmann::json({{"type", "hotkey"}, {"chord", "cancel"}, {"pressed", true}}));
}

TEST_F(ShortcutGui, a_modifier_only_shortcut_is_reported_and_its_mask_key_types_nothing_and_is_not_seen) {
    ShortcutPreferences preferences;
    preferences.recording = "Super+Ctrl";
    ASSERT_NO_FATAL_FAILURE(launch(preferences));
    auto seen = std::make_shared<SeenKeys>();
    auto observer = watch_keys(seen);
    ASSERT_TRUE(observer) << "the test's own keyboard observer did not start";

    // The main window has the focus, with a text field that would show anything typed.
    std::optional<unsigned long> main_window;
    for (const auto& window : gui::windows_of(::getpid()))
        if (window.title == "Velloran Sorvane") main_window = window.id;
    ASSERT_TRUE(main_window) << "the main window is not on the display";
    keys("xdotool windowactivate --sync " + std::to_string(*main_window));
    ASSERT_EQ(evaluate(R"(
        const field = document.createElement('input');
        field.id = 'typed';
        document.body.appendChild(field);
        field.focus();
        window.typedInput = 0;
        field.addEventListener('input', () => { window.typedInput += 1; });
        return true;)"),
              true);
    ASSERT_TRUE(wait_for([&] { return evaluate("return document.hasFocus();") == true; }))
        << "the main page never got the focus";

    keys("xdotool keydown super+ctrl");
    ASSERT_TRUE(wait_for([&] { return count_commands("start") == 1; })) << page_log().dump();
    const auto id = entries("command", "start")[0]["session_id"];
    ASSERT_TRUE(wait_for([&] { return session_is(id, {"capturing"}); })) << session().dump();
    ASSERT_TRUE(wait_for([&] { return mask_presses(seen->copy()) >= 1; })) << "no mask key was injected";
    keys("xdotool keyup ctrl");
    pass(1s);
    EXPECT_EQ(count_commands("stop"), 0u) << "stopped with Super still down: " << page_log().dump();
    keys("xdotool keyup super");
    ASSERT_TRUE(wait_for([&] { return count_commands("stop") == 1; })) << page_log().dump();
    EXPECT_TRUE(wait_for([&] { return session_recorded(id); }, 30s)) << session().dump();
    EXPECT_EQ(entries("command", "stop")[0]["session_id"], id);
    const auto hotkeys = entries("hotkey");
    ASSERT_EQ(hotkeys.size(), 2u) << page_log().dump();
    EXPECT_EQ(hotkeys[0]["pressed"], true);
    EXPECT_EQ(hotkeys[1]["pressed"], false);
    EXPECT_EQ(mask_presses(seen->copy()), 1u) << "one chord, one mask key";
    EXPECT_EQ(evaluate("return [document.getElementById('typed').value, window.typedInput];"),
              nlohmann::json::array({"", 0}));

    // While the settings record a shortcut every key-down gets a mask key; were the program's own
    // mask key seen as a key-down, each would inject the next one without end.
    ASSERT_EQ(evaluate("await window.sorvane.core.invoke('shortcut_capture', { active: true }); return true;"), true);
    seen->clear();
    keys("xdotool key shift");
    ASSERT_TRUE(wait_for([&] { return mask_presses(seen->copy()) >= 1; })) << "no mask key while recording a shortcut";
    pass(1500ms);
    EXPECT_EQ(mask_presses(seen->copy()), 1u) << "the program saw its own mask key";
    EXPECT_EQ(entries("hotkey").size(), 2u) << "a key reported while the settings record a shortcut";
    ASSERT_EQ(evaluate("await window.sorvane.core.invoke('shortcut_capture', { active: false }); return true;"), true);
}

TEST_F(ShortcutGui, another_programs_grab_of_the_recording_shortcut_shows_the_dialog_and_setup_completes) {
    gui::ForeignKeyGrab grab("F9");
    ASSERT_TRUE(grab.held()) << "the test could not grab Ctrl+Shift+F9 itself";
    ASSERT_NO_FATAL_FAILURE(launch({}, {}, true));
    std::optional<gui::XWindow> dialog;
    EXPECT_TRUE(wait_for([&] {
        for (const auto& window : gui::windows_of(::getpid()))
            if (window.title == "Recording shortcuts" && window.viewable) dialog = window;
        return dialog.has_value();
    })) << "no \"Recording shortcuts\" dialog on the display";
    const auto log = platform::testing::file_content(root.path() / "State" / "startup.log");
    EXPECT_NE(log.find(" setup complete\n"), std::string::npos) << log;
    // The program runs on: its page still answers.
    EXPECT_EQ(evaluate("return 1 + 1;"), 2);
    if (dialog) {
        gui::request_close(dialog->id);
        EXPECT_TRUE(wait_for([&] {
            for (const auto& window : gui::windows_of(::getpid()))
                if (window.title == "Recording shortcuts" && window.viewable) return false;
            return true;
        }));
    }
}

TEST_F(ShortcutGui, a_mode_shortcut_starts_with_its_modes_id_and_stops_on_the_next_press) {
    // The start stores its recording's snapshot of the chosen mode, so the ids are the mode store's.
    ASSERT_NO_FATAL_FAILURE(launch({}, {{"regular", std::nullopt}, {"super", "Ctrl+Alt+K"}, {"command", "Ctrl+Alt+J"}}));
    const auto shell = program->app().state.try_get<Shell>();
    ASSERT_TRUE(shell);
    // The mode the start leaves for its recording, as it is when the start goes out: the page's
    // capture takes it soon after.
    auto services = shell::shortcut_services(program->app());
    auto left = std::make_shared<Locked<std::optional<std::pair<std::string, std::string>>>>();
    services->remember_target = [remember = services->remember_target, left, shell](App& app, const std::string& id) {
        left->set(shell->pending_mode.get());
        if (remember) remember(app, id);
    };
    keys("xdotool key ctrl+alt+j");
    ASSERT_TRUE(wait_for([&] { return count_commands("start") == 1; })) << page_log().dump();
    const auto start = entries("command", "start")[0];
    EXPECT_EQ(left->get(), std::optional(std::pair(start["session_id"].get<std::string>(), std::string("command"))));
    // The page reports the session capturing; any mode shortcut now stops it.
    ASSERT_TRUE(wait_for([&] { return session_is(start["session_id"], {"capturing"}); })) << session().dump();
    keys("xdotool key ctrl+alt+k");
    ASSERT_TRUE(wait_for([&] { return count_commands("stop") == 1; })) << page_log().dump();
    pass(500ms);
    EXPECT_EQ(count_commands("start"), 1u) << page_log().dump();
    EXPECT_EQ(entries("command", "stop")[0]["session_id"], start["session_id"]);
    // Mode shortcuts are no recording shortcut: the page hears no hotkey.
    EXPECT_EQ(entries("hotkey").size(), 0u) << page_log().dump();
}

// The saved modes through the real mode store: their shortcuts are registered once setup has read
// them, a save whose new shortcut another client holds is refused and the old one still fires.
TEST_F(ShortcutGui, a_mode_save_refused_by_another_programs_grab_keeps_the_old_shortcut) {
    auto settings = cleanup::modes::store::default_settings();
    settings.profiles[1].shortcut = "Ctrl+Alt+J";
    std::filesystem::create_directories(root.path() / "Data" / "modes");
    const auto file = root.path() / "Data" / "modes" / "settings.json";
    platform::testing::put_file(file, json_records::to_compact(settings));
    // Another X client holds Ctrl+Alt+M.
    auto foreign = platform::shortcuts::open_x11_shortcuts([](const platform::shortcuts::Hotkey&, bool) {});
    ASSERT_TRUE(foreign) << foreign.error();
    const platform::shortcuts::Hotkey m{platform::shortcuts::modifier_control | platform::shortcuts::modifier_alt, 'm', 77};
    ASSERT_TRUE((*foreign)->register_hotkey(m));

    ASSERT_NO_FATAL_FAILURE(launch({}, {}, false, true));
    const auto shell = program->app().state.try_get<Shell>();
    ASSERT_TRUE(wait_for([&] { return shell->mode_shortcuts.get().size() == 1; })) << "the saved shortcut was not registered";

    auto edited = settings;
    edited.profiles[2].shortcut = "Ctrl+Alt+M";
    const auto answer = evaluate(R"(
        try { return JSON.stringify(await window.sorvane.core.invoke('modes_save', { settings: )" +
                                 json_records::to_compact(edited) + R"( })); }
        catch (e) { return typeof e === 'string' ? e : String(e && e.message || e); })");
    EXPECT_EQ(answer, "A mode shortcut is already used by another app. Previous settings are retained.");
    EXPECT_EQ(platform::testing::file_content(file), json_records::to_compact(settings));

    keys("xdotool key ctrl+alt+j");
    EXPECT_TRUE(wait_for([&] { return count_commands("start") == 1; })) << page_log().dump();
}

// A mode store that cannot open (its folder is a file): no mode shortcuts, no dialog, and the
// setup completes.
TEST_F(ShortcutGui, a_mode_store_that_cannot_open_leaves_setup_complete_without_a_dialog) {
    std::filesystem::create_directories(root.path() / "Data");
    platform::testing::put_file(root.path() / "Data" / "modes", "not a folder");
    ASSERT_NO_FATAL_FAILURE(launch({}, {}, true, true));
    const auto log = platform::testing::file_content(root.path() / "State" / "startup.log");
    EXPECT_NE(log.find(" setup complete\n"), std::string::npos) << log;
    pass(1500ms);
    for (const auto& window : gui::windows_of(::getpid()))
        EXPECT_NE(window.title, "Mode shortcuts") << "a dialog about mode shortcuts appeared";
    EXPECT_TRUE(program->app().state.try_get<Shell>()->mode_shortcuts.get().empty());
}

}  // namespace
}  // namespace shell
