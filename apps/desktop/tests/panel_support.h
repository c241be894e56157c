#pragma once
// An App with a registered shell, the panel installed on the in-memory shell and desktop, a clock
// the test moves, timers the test fires, and disk work done at once.
#include "app_support.h"
#include "fake_desktop_probe.h"
#include "latency/trace.h"
#include "shell/panel/panel.h"
#include "shell/panel/panel_state.h"
#include "shell/windows.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace shell::testing {

class PanelFixture : protected AppFixture {
protected:
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> done;
    };

    PanelFixture() {
        shell = register_shell();
        panel::install_panel(app, probe);
        auto& services = panel::panel_state(app)->services;
        services.now = [this] { return clock; };
        services.wall_ms = [] { return std::uint64_t{1'700'000'000'000}; };
        services.run_blocking = [](std::function<void()> work) { work(); };
        services.after = [this](std::chrono::milliseconds delay, std::function<void()> done) {
            timers.push_back({delay, std::move(done)});
        };
        services.trace = &trace;
        fake.monitor_list = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
        build_panel();
    }

    // The panel as the setup step builds it, with a frame on the screen at bottom centre.
    void build_panel() {
        auto built = fake.create_window(overlay_window_options(app, root.path()));
        panel = fake.window("overlay");
        panel->has_outer = true;
        panel->outer = {904, 972, 112, 44};
        // The desktop: the panel holds its own frame.
        std::lock_guard lock(probe->mutex);
        probe->above[*panel->native] = {};
        probe->windows_at = {{panel->outer, *panel->native}};
    }

    void set_snapshot(std::string_view state, std::string_view session_id = "11111111-1111-4111-8111-111111111111") {
        nlohmann::json snapshot = {{"version", 1},
                                   {"kind", "snapshot"},
                                   {"epoch", "22222222-2222-4222-8222-222222222222"},
                                   {"revision", 3},
                                   {"state", state},
                                   {"session_id", session_id}};
        shell->session_snapshot.set(snapshot.dump());
    }

    void run() { fake.run_posted(); }

    std::vector<std::string> recorded() const {
        std::vector<std::string> reasons;
        const auto text = platform::testing::file_content(root / "State" / "panel-diagnostics.json");
        const auto history = nlohmann::json::parse(text, nullptr, false);
        if (!history.is_array()) return reasons;
        for (const auto& entry : history) reasons.push_back(entry.value("reason", std::string()));
        return reasons;
    }

    std::vector<std::string> emitted(std::string_view event) const {
        std::vector<std::string> payloads;
        for (const auto& [name, payload] : panel->emitted)
            if (name == event) payloads.push_back(payload);
        return payloads;
    }

    std::shared_ptr<Shell> shell;
    std::shared_ptr<platform::testing::FakeDesktopProbe> probe = std::make_shared<platform::testing::FakeDesktopProbe>();
    panel::Clock::time_point clock = panel::Clock::time_point{} + std::chrono::hours(1);
    std::vector<Timer> timers;
    std::shared_ptr<latency::ManualTraceClock> trace_clock = std::make_shared<latency::ManualTraceClock>();
    latency::TraceTable trace{trace_clock};
    platform::testing::FakeWindow* panel = nullptr;
};

}  // namespace shell::testing
