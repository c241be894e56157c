// The tray's drawing and its idle refresh:
// - mark_render_256: the icon mark drawn at 256 × 256 in the recording state (bars, clear ring and
//   dot, 64 samples a pixel a shape), on one thread. Goal: at most 25 ms.
// - idle_refresh: one pass of the tray refresh with nothing changed and the menu not asked for, on
//   an in-memory shell. files_read counts the listings (microphones, settings choices, saved jobs,
//   modes) the pass asked for. Goal: 0.
#include "fake_shell.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "shell/app_context.h"
#include "shell/embedded_pages.h"
#include "shell/state.h"
#include "shell/tray/tray.h"
#include "shell/tray/tray_mark.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

void mark_render_256(benchmark::State& state) {
    for (auto _ : state) {
        auto image = shell::tray_mark::render(256, 1);
        benchmark::DoNotOptimize(image.rgba.data());
    }
}
BENCHMARK(mark_render_256)->Unit(benchmark::kMillisecond);

void idle_refresh(benchmark::State& state) {
    rt::Runtime runtime(1);
    platform::testing::FakeApplication fake;
    shell::App app(runtime.executor(), shell::make_app_context(shell::pages::Table{}));
    app.shell = &fake;
    app.state.manage(std::make_shared<shell::Shell>());

    std::atomic<int> reads{0};
    auto neighbours = std::make_shared<shell::tray::Neighbours>(shell::tray::default_neighbours());
    neighbours->list_microphones = [&reads](shell::App&) -> base::Expected<shell::tray::MicrophoneListing, std::string> {
        ++reads;
        return shell::tray::MicrophoneListing{};
    };
    neighbours->read_choices = [&reads](shell::App&) -> rt::Task<base::Expected<shell::tray::TrayChoices, std::string>> {
        ++reads;
        shell::tray::TrayChoices choices;
        choices.engines = {{"local:a", "A", "A", "", true, true}};
        co_return choices;
    };
    neighbours->interface_is_rtl = [](shell::App&) -> rt::Task<bool> { co_return false; };
    neighbours->list_jobs = [&reads](shell::App&) -> rt::Task<base::Expected<std::vector<jobs::Job>, std::string>> {
        ++reads;
        co_return std::vector<jobs::Job>{};
    };
    neighbours->read_modes = [&reads](shell::App&) -> rt::Task<base::Expected<std::vector<shell::tray::TrayModeChoice>, std::string>> {
        ++reads;
        co_return std::vector<shell::tray::TrayModeChoice>{};
    };
    auto tray = std::make_shared<shell::tray::Tray>();
    tray->neighbours = neighbours;
    app.state.manage(neighbours);
    app.state.manage(tray);

    auto previous = rt::block_on(runtime, shell::tray::refresh(app, std::nullopt, false));
    reads = 0;
    for (auto _ : state) {
        auto next = rt::block_on(runtime, shell::tray::refresh(app, previous, false));
        benchmark::DoNotOptimize(next.status);
    }
    state.counters["files_read"] = reads.load();
}
BENCHMARK(idle_refresh)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
