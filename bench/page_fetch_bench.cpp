// The local API as the main page reaches it: fetch('/api/v1/health') from the main window of a
// real program on the display (WebKitGTK, the request hook, the in-process router), timed in the
// page from the call to the last byte of the answer. Needs a display: run it under
// scripts/test-display.
#include "gui/gui_support.h"
#include "scratch_dir.h"
#include "shell/program.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using platform::testing::ScratchDir;
using shell::gui::pump_until;

// The text the body of an async function in the page returned, or nothing when it failed.
std::optional<std::string> evaluate(platform::shell::Window& window, std::string body) {
    std::optional<base::Expected<std::string, std::string>> result;
    window.evaluate(std::move(body), [&](base::Expected<std::string, std::string> r) { result = std::move(r); });
    if (!pump_until([&] { return result.has_value(); }) || !*result) return std::nullopt;
    return **result;
}

// One program for the whole run, started on first use.
struct RunningProgram {
    ScratchDir root{"sorvane-page-fetch"};
    std::unique_ptr<shell::Program> program;
    std::string failure;

    RunningProgram() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            failure = "no display: run under scripts/test-display";
            return;
        }
        auto started = shell::Program::start({"--user-root", root.path().string()}, {});
        if (!started) {
            failure = "the program did not start";
            return;
        }
        program = std::move(*started);
        if (!program->setup()) {
            failure = "the setup step failed";
            return;
        }
        auto* main = main_window();
        if (!main || !pump_until([&] {
                return evaluate(*main, "return document.readyState === 'complete' && "
                                       "document.body.dataset.ready === 'true';") == "true";
            }))
            failure = "the main page never became ready";
    }

    platform::shell::Window* main_window() { return program->app().shell->find_window("main"); }
};

RunningProgram& running() {
    static RunningProgram* shared = new RunningProgram();
    return *shared;
}

void page_fetch_health(benchmark::State& state) {
    auto& run = running();
    if (!run.failure.empty()) {
        state.SkipWithError(run.failure.c_str());
        return;
    }
    auto& main = *run.main_window();
    // The first requests open the API's state and warm the page's connection.
    if (!evaluate(main, "for (let i = 0; i < 20; ++i) await (await fetch('/api/v1/health')).text(); return true;")) {
        state.SkipWithError("the warm-up fetches failed");
        return;
    }
    for (auto _ : state) {
        auto took = evaluate(main, R"(
            const start = performance.now();
            const response = await fetch('/api/v1/health');
            await response.text();
            return response.status === 200 ? performance.now() - start : -1;)");
        const double ms = took ? std::strtod(took->c_str(), nullptr) : -1;
        if (ms < 0) {
            state.SkipWithError("a fetch failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

}  // namespace

BENCHMARK(page_fetch_health)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

BENCHMARK_MAIN();
