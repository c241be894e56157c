// What the panel's surface refresh costs on the X connection of the shell: the requests an unchanged
// region and colour send (the goal is at most two round trips, and none are needed), against a
// region that changes every time, and the window questions the refresh asks. Requests are counted
// on GDK's own connection (XNextRequest), so every one is seen, round trip or not. Needs a display:
// run it under scripts/test-display.
#include "platform/shell.h"

#include <benchmark/benchmark.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::shell::Color;
using platform::shell::Rect;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One shell with one mapped panel-like window for the whole run.
struct Panel {
    std::unique_ptr<platform::shell::Application> app;
    platform::shell::Window* window = nullptr;
    std::string failure;
    bool mapped = false;

    Panel() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            failure = "no display: run under scripts/test-display";
            return;
        }
        platform::shell::Handlers handlers;
        handlers.window_event = [this](const std::string&, const platform::shell::WindowEvent& event) {
            if (event.kind == platform::shell::WindowEventKind::mapped) mapped = true;
            return false;
        };
        auto created = platform::shell::create_application(std::move(handlers));
        if (!created) {
            failure = created.error();
            return;
        }
        app = std::move(*created);
        platform::shell::WindowOptions options;
        options.label = "overlay";
        options.url = std::string(platform::shell::origin) + "/panel.html";
        options.size = {112, 44};
        options.resizable = false;
        options.decorations = false;
        options.accepts_focus = false;
        options.focused = false;
        options.shadow = false;
        options.resources = [](platform::shell::ResourceRequest, platform::shell::Responder responder) {
            platform::shell::ResourceResponse response;
            response.body = std::string("<!doctype html><body style='margin:0;background:#08090b'></body>");
            responder.respond(std::move(response));
        };
        auto made = app->create_window(std::move(options));
        if (!made) {
            failure = made.error();
            return;
        }
        window = *made;
        if (!pump_until([&] { return mapped; })) failure = "the window never mapped";
        pump_until([] { return false; }, std::chrono::milliseconds(200));
    }
};

Panel& panel() {
    static Panel instance;
    return instance;
}

unsigned long next_request() { return XNextRequest(gdk_x11_get_default_xdisplay()); }

const std::vector<Rect> pill{{3, 3, 106, 38}, {92, 0, 20, 18}};
const std::vector<Rect> other_pill{{3, 3, 106, 38}};
constexpr Color surface{8, 9, 11, 255};

// The refresh with nothing changed: the window's scale, then colour and region as before.
void BM_unchanged_surface(benchmark::State& state) {
    auto& p = panel();
    if (!p.failure.empty()) {
        state.SkipWithError(p.failure.c_str());
        return;
    }
    p.window->set_background(surface);
    p.window->set_shape(pill);
    unsigned long requests = 0;
    for (auto _ : state) {
        const unsigned long before = next_request();
        benchmark::DoNotOptimize(p.window->scale());
        benchmark::DoNotOptimize(p.window->set_background(surface));
        benchmark::DoNotOptimize(p.window->set_shape(pill));
        requests += next_request() - before;
    }
    state.counters["x_requests_per_refresh"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_unchanged_surface);

// For contrast: a region that differs from the last one every time.
void BM_changing_shape(benchmark::State& state) {
    auto& p = panel();
    if (!p.failure.empty()) {
        state.SkipWithError(p.failure.c_str());
        return;
    }
    unsigned long requests = 0;
    bool flip = false;
    for (auto _ : state) {
        const unsigned long before = next_request();
        benchmark::DoNotOptimize(p.window->set_shape(flip ? pill : other_pill));
        requests += next_request() - before;
        flip = !flip;
    }
    XSync(gdk_x11_get_default_xdisplay(), False);
    state.counters["x_requests_per_call"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_changing_shape);

// The window's outer rectangle, which a refresh reads for the window's size.
void BM_outer_rect(benchmark::State& state) {
    auto& p = panel();
    if (!p.failure.empty()) {
        state.SkipWithError(p.failure.c_str());
        return;
    }
    unsigned long requests = 0;
    for (auto _ : state) {
        const unsigned long before = next_request();
        benchmark::DoNotOptimize(p.window->outer_rect());
        requests += next_request() - before;
    }
    state.counters["x_requests_per_call"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_outer_rect);

}  // namespace

BENCHMARK_MAIN();
