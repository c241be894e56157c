#pragma once
// The target-window layer in memory, on a scripted clock: time moves only when the code under test
// sleeps, and changes scheduled for an instant (a key released, a window closing, the window
// manager obeying an activation) happen as the clock passes it. No real waiting in unit tests.
#include "platform/target_window.h"

#include <functional>
#include <map>
#include <vector>

namespace platform::target {

class FakeTargetWindows final : public TargetWindows {
public:
    struct Window {
        std::uint32_t pid = 0;
        WindowClass window_class;
        std::optional<std::string> title;
    };
    struct Process {
        std::uint64_t start = 0;
        std::filesystem::path executable;
    };
    struct Paste {
        PasteKeys keys;
        std::optional<WindowId> focus;  // where the keys went
        Clock::duration at;             // since the fake's start
    };

    // The world, for a test to set directly.
    std::map<WindowId, Window> windows;
    std::map<std::uint32_t, Process> processes;
    std::optional<WindowId> active;
    std::optional<WindowId> focus;  // the X input focus
    bool modifiers = false;
    bool paste_blocked = false;  // no XTest, or no key for v
    // How long the window manager takes to obey an activation; none: it ignores it.
    std::optional<Clock::duration> activation_delay = Clock::duration::zero();

    // What the code under test did.
    std::vector<Paste> pastes;
    std::vector<WindowId> activations;
    int modifier_queries = 0;

    // Runs `change` once the clock reaches `after` from the fake's start.
    void at(Clock::duration after, std::function<void(FakeTargetWindows&)> change) {
        script_.push_back({start_ + after, std::move(change)});
    }
    Clock::duration elapsed() const { return now_ - start_; }

    // A window of a running process, in one step.
    void add_window(WindowId window, std::uint32_t pid, std::uint64_t start, WindowClass cls = {},
                    std::filesystem::path executable = {}) {
        windows[window] = {pid, std::move(cls), std::nullopt};
        processes[pid] = {start, std::move(executable)};
    }
    // The application closes: its windows and its process go.
    void close_process(std::uint32_t pid) {
        processes.erase(pid);
        std::erase_if(windows, [&](const auto& entry) { return entry.second.pid == pid; });
        if (active && !windows.contains(*active)) active.reset();
        if (focus && !windows.contains(*focus)) focus.reset();
    }

    std::optional<WindowId> active_window() override { return active; }
    bool activate(WindowId window) override {
        if (!windows.contains(window)) return false;
        activations.push_back(window);
        if (activation_delay)
            at(elapsed() + *activation_delay, [window](FakeTargetWindows& fake) {
                if (!fake.windows.contains(window)) return;
                fake.active = window;
                fake.focus = window;
            });
        if (activation_delay == Clock::duration::zero()) run_due();
        return true;
    }
    base::Expected<std::uint32_t, std::string> window_pid(WindowId window) override {
        const auto it = windows.find(window);
        if (it == windows.end()) return base::fail(std::string("The window is gone."));
        return it->second.pid;
    }
    bool focus_within(WindowId window) override { return focus == window; }
    base::Expected<WindowClass, std::string> window_class(WindowId window) override {
        const auto it = windows.find(window);
        if (it == windows.end()) return base::fail(std::string("The window is gone."));
        return it->second.window_class;
    }
    std::optional<std::string> window_title(WindowId window) override {
        const auto it = windows.find(window);
        if (it == windows.end()) return std::nullopt;
        return it->second.title;
    }
    bool modifiers_down() override {
        ++modifier_queries;
        return modifiers;
    }
    PasteResult send_paste(PasteKeys keys) override {
        if (paste_blocked) return PasteResult::blocked;
        pastes.push_back({keys, focus, elapsed()});
        return PasteResult::sent;
    }
    std::optional<std::uint64_t> process_start(std::uint32_t pid) override {
        const auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second.start;
    }
    std::filesystem::path process_executable(std::uint32_t pid) override {
        const auto it = processes.find(pid);
        return it == processes.end() ? std::filesystem::path() : it->second.executable;
    }
    Clock::time_point now() override { return now_; }
    void sleep_for(Clock::duration duration) override {
        now_ += duration;
        run_due();
    }

private:
    struct Scheduled {
        Clock::time_point when;
        std::function<void(FakeTargetWindows&)> change;
    };

    void run_due() {
        // A change may schedule another; take the due ones in time order until none is left.
        for (;;) {
            auto next = script_.end();
            for (auto it = script_.begin(); it != script_.end(); ++it)
                if (it->when <= now_ && (next == script_.end() || it->when < next->when)) next = it;
            if (next == script_.end()) return;
            auto change = std::move(next->change);
            script_.erase(next);
            change(*this);
        }
    }

    Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
    Clock::time_point now_ = start_;
    std::vector<Scheduled> script_;
};

}  // namespace platform::target
