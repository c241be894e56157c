// The keyboard observer's per-key work against its baseline, in the same run:
// - chord_update: ChordTracker::update for a key-down and its key-up of a key outside the chord
//   while the two-key chord is held (the common case: typing while nothing is watched changes no
//   chord), the tracker's whole cost per observed key pair;
// - set_insert: a std::set<uint32_t> insert and erase of the same key, the floor of any tracker
//   that remembers which keys are down. Goal: chord_update at most 3x set_insert.
// - x11_hold_latency (needs a display; skipped without one): the real key grab, keyboard observer
//   and event thread of the program, with an in-memory webview shell. 200 presses of
//   Ctrl+Shift+F9 through XTest in hold mode; press_p99_ms is the 99th percentile from the F9 press
//   to the posted `tamble-command` start (goal: under 50 ms), release_p99_ms from the last key up
//   to the posted stop (goal: under 100 ms).
#include "fake_shell.h"
#include "platform/global_shortcuts.h"
#include "platform/keyboard.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "shell/app_context.h"
#include "shell/shortcut/chord.h"
#include "shell/shortcut/input_threads.h"
#include "shell/shortcut/session.h"
#include "shell/state.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t bench_typed_key = 256 + 38;

void chord_update(benchmark::State& state) {
    shell::input::ChordTracker tracker;
    const std::vector<std::uint32_t> chord{17, 91};
    tracker.update(17, true, chord);
    tracker.update(91, true, chord);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker.update(bench_typed_key, true, chord));
        benchmark::DoNotOptimize(tracker.update(bench_typed_key, false, chord));
    }
}
BENCHMARK(chord_update);

void set_insert(benchmark::State& state) {
    std::set<std::uint32_t> down{17, 91};
    for (auto _ : state) {
        benchmark::DoNotOptimize(down.insert(bench_typed_key));
        benchmark::DoNotOptimize(down.erase(bench_typed_key));
    }
}
BENCHMARK(set_insert);

using bench_clock = std::chrono::steady_clock;

double bench_p99_ms(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = std::min(samples.size() - 1, (samples.size() * 99 + 99) / 100 - 1);
    return samples[index];
}

// Runs what the program posted to its main loop until a `tamble-command` of `action` has been
// emitted, or the limit passes; the instant it was seen.
std::optional<bench_clock::time_point> bench_wait_command(platform::testing::FakeApplication& fake,
                                                          platform::testing::FakeWindow& main, std::size_t& seen,
                                                          const std::string& action) {
    const auto limit = bench_clock::now() + std::chrono::seconds(5);
    while (bench_clock::now() < limit) {
        fake.run_posted();
        for (; seen < main.emitted.size(); ++seen) {
            const auto& [event, payload] = main.emitted[seen];
            if (event == "tamble-command" && nlohmann::json::parse(payload).value("action", "") == action) {
                ++seen;
                return bench_clock::now();
            }
        }
        std::this_thread::yield();
    }
    return std::nullopt;
}

void x11_hold_latency(benchmark::State& state) {
    Display* keys = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!keys || !XTestQueryExtension(keys, &event_base, &error_base, &major, &minor)) {
        if (keys) XCloseDisplay(keys);
        state.SkipWithError("no X display with the test extension (DISPLAY)");
        return;
    }
    const KeyCode control = XKeysymToKeycode(keys, XK_Control_L), shift = XKeysymToKeycode(keys, XK_Shift_L),
                  f9 = XKeysymToKeycode(keys, XK_F9);
    const auto key = [&](KeyCode code, bool down) {
        XTestFakeKeyEvent(keys, code, down ? True : False, CurrentTime);
        XFlush(keys);
    };

    rt::Runtime runtime{1};
    platform::testing::FakeApplication fake;
    (void)fake.create_window({.label = "main"});
    auto& main = *fake.window("main");
    shell::App app(runtime.executor(), shell::make_app_context(shell::pages::Table{}));
    app.shell = &fake;
    auto state_record = std::make_shared<shell::Shell>();
    app.state.manage(state_record);
    auto services = std::make_shared<shell::ShortcutServices>();
    services->show_notice = [](shell::App&, const shell::NoticeRequest&) {};
    app.state.manage(services);
    const std::string epoch = "5d0c8f0e-4a57-4c3e-9a39-0b1f6d3c2a11";
    state_record->session_snapshot.set(nlohmann::json({{"epoch", epoch}, {"kind", "snapshot"}, {"revision", 1},
                                                       {"session_id", nullptr}, {"state", "idle"}, {"version", 1}})
                                           .dump());
    auto input = shell::input::install_shortcut_hooks(
        app.hooks,
        [](platform::keyboard::KeyHandler on_key, platform::keyboard::IdleCheck on_idle, std::chrono::milliseconds period) {
            return platform::keyboard::observe_x11_keyboard(std::move(on_key), std::move(on_idle), period);
        },
        platform::shortcuts::open_x11_shortcuts);
    if (auto started = app.hooks.spawn_input_threads(app); !started) {
        state.SkipWithError(started.error().c_str());
        XCloseDisplay(keys);
        return;
    }
    if (auto registered = app.hooks.register_recording_shortcuts(app); !registered) {
        state.SkipWithError(registered.error().c_str());
        XCloseDisplay(keys);
        return;
    }

    std::vector<double> press_ms, release_ms;
    std::size_t seen = 0;
    for (auto _ : state) {
        press_ms.clear();
        release_ms.clear();
        for (int press = 0; press < 200; ++press) {
            key(control, true);
            key(shift, true);
            const auto pressed = bench_clock::now();
            key(f9, true);
            const auto started = bench_wait_command(fake, main, seen, "start");
            key(f9, false);
            key(shift, false);
            key(control, false);
            const auto released = bench_clock::now();
            const auto stopped = bench_wait_command(fake, main, seen, "stop");
            if (!started || !stopped) {
                state.SkipWithError("a press was not answered within 5 s");
                break;
            }
            press_ms.push_back(std::chrono::duration<double, std::milli>(*started - pressed).count());
            release_ms.push_back(std::chrono::duration<double, std::milli>(*stopped - released).count());
        }
    }
    state.counters["press_p99_ms"] = bench_p99_ms(press_ms);
    state.counters["release_p99_ms"] = bench_p99_ms(release_ms);
    input->stop();
    XCloseDisplay(keys);
}
BENCHMARK(x11_hold_latency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
