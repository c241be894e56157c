#pragma once
// `DeliveryTargets`: where each dictation session's text should go and what has happened to the
// session. The shortcut press remembers the window in front, the capture stop the window in front
// then (kept beside the first, never over it), the page's reports mark the session capturing or
// canceled, and the delivery reads the target, whether the session may still be delivered, whether
// a newer one began, and records the sent paste. At most 32 sessions are kept, oldest dropped.
#include "base/result.h"
#include "platform/target_window.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace shell {
struct App;
}

namespace shell::delivery {

// The window a session's text goes to, with the process instance that owned it.
using DeliveryTarget = platform::target::Target;

struct DeliveryTargetEntry {
    std::string session_id;  // compared byte for byte
    std::optional<DeliveryTarget> start_target;
    std::optional<DeliveryTarget> stop_target;
    std::uint64_t stamp = 0;  // larger is newer
    bool capturing = false;   // the page reported the session capturing
    bool stopped = false;     // the capture stopped and its text may follow
    bool canceled = false;    // the page canceled it: nothing is delivered
    bool paste_sent = false;  // the delivered flag: the paste keystroke was sent

    bool operator==(const DeliveryTargetEntry&) const = default;
};

enum class ClaimRefusal { not_deliverable, already_delivered };
struct ClaimedDelivery {
    std::optional<DeliveryTarget> target;
    std::uint64_t stamp = 0;
};

// Every operation takes the register's own lock for its few reads and writes and nothing else;
// callers ask the window system before, never under it.
class DeliveryTargets {
public:
    static constexpr std::size_t limit = 32;

    // An existing entry takes `target` as its start target and keeps its stamp and flags; a new
    // one gets the next stamp.
    void upsert(const std::string& session_id, std::optional<DeliveryTarget> target);
    std::optional<DeliveryTarget> start_target(std::string_view session_id) const;
    // The stop window goes beside the start window; without an entry nothing happens.
    void set_stop_target(std::string_view session_id, DeliveryTarget target);
    // The start target, or with `prefer_stop` the stop target when there is one.
    std::optional<DeliveryTarget> delivery_target(std::string_view session_id, bool prefer_stop) const;

    // The page's reports. Capturing and stopped create a target-less entry when none exists;
    // canceled marks only an existing one.
    void mark_capturing(const std::string& session_id);
    void mark_stopped(const std::string& session_id);
    void mark_canceled(std::string_view session_id);
    // A start the page refused: its entries that never captured go.
    void forget_unstarted(std::string_view session_id);

    bool is_canceled(std::string_view session_id) const;
    // (capturing or stopped) and not canceled.
    bool is_deliverable(std::string_view session_id) const;
    std::optional<std::uint64_t> deliverable_stamp(std::string_view session_id) const;
    // Some entry began after the one with `stamp`.
    bool newer_than(std::uint64_t stamp) const;

    void mark_paste_sent(std::string_view session_id);
    bool paste_sent(std::string_view session_id) const;

    // Jobs delivered in this process, never forgotten. False when `job_id` was delivered before.
    bool claim_job(const std::string& job_id);
    bool job_delivered(std::string_view job_id) const;

    // In one hold: the session is deliverable, the job was not delivered before (it counts as
    // delivered from now on), and where its text goes.
    base::Expected<ClaimedDelivery, ClaimRefusal> claim_delivery(std::string_view session_id, const std::string& job_id,
                                                                 bool prefer_stop);

    // A copy of the entry, or none.
    std::optional<DeliveryTargetEntry> entry(std::string_view session_id) const;
    std::deque<DeliveryTargetEntry> entries() const;

private:
    DeliveryTargetEntry* find_locked(std::string_view session_id);
    const DeliveryTargetEntry* find_locked(std::string_view session_id) const;
    DeliveryTargetEntry& find_or_add_locked(const std::string& session_id);

    mutable std::mutex mutex_;
    std::deque<DeliveryTargetEntry> entries_;
    std::set<std::string, std::less<>> delivered_jobs_;
    std::uint64_t last_stamp_ = 0;
};

// The register and the window system as one registered state.
struct DeliveryState {
    DeliveryTargets targets;
    std::shared_ptr<platform::target::TargetWindows> windows;  // none: every look at the foreground finds nothing
};

// The registered delivery state, or none before install_delivery_hooks.
std::shared_ptr<DeliveryState> delivery_state(App& app);

// The shortcut was pressed for `session_id`: the window in front becomes its start target.
void remember_target(App& app, const std::string& session_id);
// The capture stopped: the window in front, unless it is this program's, becomes the stop target.
void remember_stop_target(App& app, const std::string& session_id);

// The capture start's view: the target remembered for the attempt, and the probe's fixed one.
std::optional<DeliveryTarget> pending_target(App& app, std::string_view attempt);
void set_pending_target(App& app, const std::string& attempt, DeliveryTarget target);
// capture_stop's name for remember_stop_target.
void refresh_target(App& app, const std::string& attempt);

// Registers the delivery state with `windows` and fills the capture hooks (stop target, canceled
// mark) and the shortcut services (remember_target, the page's session reports). Called once by
// the program's setup before any command or shortcut can run.
void install_delivery_hooks(App& app, std::shared_ptr<platform::target::TargetWindows> windows);

}  // namespace shell::delivery
