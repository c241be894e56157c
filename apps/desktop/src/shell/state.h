#pragma once
// `Shell`: the desktop shell's process-wide state, built once by the setup step and registered
// before any window, command or shortcut can reach it. Fixed fields never change; every field that
// changes after setup has its own lock or is a single atomic value. One lock at a time.
#include "platform/files.h"
#include "runtime/sync.h"
#include "shell/capture_access.h"
#include "shell/system.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace shell {

// A value behind its own lock.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `f` with the value under the lock and returns what it returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

struct Shell {
    // Fixed at setup.
    std::filesystem::path root;
    std::chrono::steady_clock::time_point started_at;
    bool probe = false;
    platform::files::ExclusiveLock data_lease;  // held, never read, until the process ends
    std::shared_ptr<CaptureAccess> capture;     // the recorder's requests and the capture store

    // Settings.
    Locked<system::Settings> system;

    // The dictation session as the shell sees it; the main page owns the session itself.
    Locked<std::optional<std::string>> session_snapshot;  // the page's latest report, compact JSON
    Locked<std::optional<std::string>> pending_session_id;
    std::atomic<bool> recording_shortcut_held{false};
    std::atomic<bool> shortcut_capture{false};
    std::atomic<bool> history_reloading{false};
    rt::AsyncMutex change_gate;  // held by settings and history changes; a start only tries it
    std::atomic<std::uint64_t> notice_sequence{0};
    std::atomic<std::uint64_t> waiting_count{0};

    // Quit.
    std::atomic<bool> quitting{false};
};

}  // namespace shell
