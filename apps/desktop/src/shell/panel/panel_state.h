#pragma once
// The overlay panel's own state, registered once in the App's state registry: the services it
// runs on (clock, timers, the blocking pool, the desktop probe), the watchdog's health record and
// wake-up, the surface last applied and the queue of recovery records waiting for the disk.
#include "latency/trace.h"
#include "platform/shell.h"
#include "runtime/sync.h"
#include "shell/app.h"
#include "shell/panel/records.h"
#include "shell/state.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::desktop {
class DesktopProbe;
}

namespace shell::panel {

using Clock = std::chrono::steady_clock;

struct PanelServices {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    Clock::duration watchdog_period = std::chrono::seconds(2);  // between two looks at the panel
    std::function<std::uint64_t()> wall_ms;  // empty: the system clock
    // Runs disk work off the main loop and the executors; empty: the blocking pool.
    std::function<void(std::function<void()>)> run_blocking;
    // Runs `done` on the runtime once `delay` has passed; empty: a runtime timer.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> done)> after;
    std::shared_ptr<platform::desktop::DesktopProbe> probe;
    latency::TraceTable* trace = nullptr;  // nullptr: the process-wide table
};

// The watchdog's view of the panel's health: the check it awaits and how long the panel has been
// meant to be visible while it went unanswered.
struct PanelHealth {
    std::optional<std::uint64_t> pending_nonce;
    Clock::duration unanswered{};
    std::optional<Clock::time_point> last_round_at;
    std::optional<Clock::time_point> last_seen_at;
    std::uint64_t next_nonce = 0;
    std::uint32_t recoveries = 0;  // saturating
    bool was_visible = false;
    bool blank_surface = false;  // the page answered but its surface was not on the screen
    bool operator==(const PanelHealth&) const = default;
};

// What the surface step applied last; none: nothing since the panel was built or a failure.
struct AppliedSurface {
    std::uint64_t window = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
    std::uint8_t red = 0, green = 0, blue = 0;
    bool marker = false;
};

struct PanelState {
    PanelServices services;
    Locked<PanelHealth> health;
    rt::Notify wake;
    Locked<std::optional<AppliedSurface>> surface;

    // Recovery records in the order they were made, written one after another off the loops.
    struct PendingRecord {
        std::filesystem::path state_dir;
        RecoveryOutcome outcome;
    };
    std::mutex records_mutex;
    std::deque<PendingRecord> records;
    bool writing = false;
};

// The registered state; one with default services is registered on first use.
std::shared_ptr<PanelState> panel_state(App& app);

// Runs `work` on the main loop; dropped without a shell.
void on_main(App& app, std::function<void()> work);

}  // namespace shell::panel
