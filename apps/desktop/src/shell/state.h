#pragma once
// `Shell`: the desktop shell's process-wide state, built once by the setup step and registered
// before any window, command or shortcut can reach it. Fixed fields never change; every field that
// changes after setup has its own lock or is a single atomic value. One lock at a time.
#include "platform/files.h"
#include "base/uuid.h"
#include "jobs/records.h"
#include "runtime/sync.h"
#include "shell/capture/recorder.h"
#include "shell/capture_access.h"
#include "shell/commands_results.h"
#include "shell/preferences/preferences.h"
#include "platform/global_shortcuts.h"
#include "shell/system.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace shell {

namespace delivery {
struct DeliveryState;
}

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

// The last 8 stopped recordings with the instant each stop was asked for; the delivery timing
// reads how long a dictation took from its stop. The first stop of a recording is the one kept.
class RecentStops {
public:
    static constexpr std::size_t limit = 8;
    void record(const base::Uuid& id, std::chrono::steady_clock::time_point at);
    std::optional<std::chrono::steady_clock::time_point> find(const base::Uuid& id) const;
    std::deque<std::pair<base::Uuid, std::chrono::steady_clock::time_point>> entries() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<base::Uuid, std::chrono::steady_clock::time_point>> entries_;
};

// A registered mode shortcut and the mode it starts.
struct ModeBinding {
    platform::shortcuts::Hotkey hotkey;
    std::string mode_id;
    bool operator==(const ModeBinding&) const = default;
};

struct Shell {
    // Fixed at setup.
    std::filesystem::path root;
    std::chrono::steady_clock::time_point started_at;
    bool probe = false;
    platform::files::ExclusiveLock data_lease;  // held, never read, until the process ends
    std::shared_ptr<CaptureAccess> capture;     // the recorder's requests and the capture store
    // The native recorder; cloned per use. A handle without a thread answers "Native recorder is
    // unavailable.".
    recorder::RecorderHandle recorder;
    bool replay_probe = false;  // a probe run that drives dictations

    // Settings.
    Locked<system::Settings> system;
    Locked<preferences::Preferences> preferences;
    // The page's latest theme; none until the page sent one.
    Locked<std::optional<preferences::OverlayTheme>> theme;

    // The dictation session as the shell sees it; the main page owns the session itself.
    Locked<std::optional<std::string>> session_snapshot;  // the page's latest report, compact JSON
    Locked<std::optional<std::string>> pending_session_id;
    // The last dispatched start, (epoch, session id); a hold-mode release takes it.
    Locked<std::optional<std::pair<std::string, std::string>>> started_session;
    // The last recording-shortcut press; a start younger than 2 s traces from it.
    Locked<std::optional<std::chrono::steady_clock::time_point>> shortcut_pressed_at;
    // The session whose panel the user dismissed; a snapshot of a new session clears it.
    Locked<std::optional<std::string>> panel_hidden_session;
    // The mode shortcuts registered with the global-shortcut facility.
    Locked<std::vector<ModeBinding>> mode_shortcuts;
    std::atomic<bool> recording_shortcut_held{false};
    std::atomic<bool> shortcut_capture{false};
    std::atomic<bool> history_reloading{false};
    // The one pending storage preview; a newer preview replaces it, the clear that quotes it takes it.
    Locked<std::optional<commands::StorageStatus>> storage_preview;
    // The maintenance lock: held by capture starts, imports and deletions, live-preview loads and
    // the history and storage changes; a start or a deletion only tries it.
    rt::AsyncMutex maintenance;
    // The mode a mode shortcut left for the recording it starts: (attempt id text, mode id).
    Locked<std::optional<std::pair<std::string, std::string>>> pending_mode;
    RecentStops recent_stops;
    // Live previews: the recordings a preview task runs for, and the options of the one live
    // preview (at most one entry; capture_stop takes it out).
    Locked<std::set<base::Uuid>> preview_tasks;
    Locked<std::map<base::Uuid, jobs::TranscriptionOptions>> preview_options;
    std::atomic<std::uint64_t> notice_sequence{0};
    // While a notice holds the overlay panel on screen: when its hold ends.
    Locked<std::optional<std::chrono::steady_clock::time_point>> notice_until;
    // The delivery register, fixed at setup (none without one): a session's text counts as
    // delivered once its paste was sent.
    std::shared_ptr<delivery::DeliveryState> delivery;
    std::atomic<std::uint64_t> waiting_count{0};

    // Quit.
    std::atomic<bool> quitting{false};
    // Each quit request that found no quit under way counts one up; its quit task and quit_ready
    // act only for the generation they were started for.
    std::atomic<std::uint64_t> quit_generation{0};
    // The last generation whose finishing steps started; they run at most once per generation.
    std::atomic<std::uint64_t> quit_finishing{0};
};

}  // namespace shell
