#include "shell/delivery/paste.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace shell::delivery {
namespace {

using namespace std::chrono_literals;
using platform::clipboard::Read;
using platform::clipboard::RestoreStatus;
using Clock = platform::target::TargetWindows::Clock;

constexpr auto paste_notice_after = 150ms;
constexpr auto paste_key_poll = 15ms;
constexpr std::chrono::seconds paste_key_limit{6};
constexpr std::chrono::seconds paste_key_limit_while_recording{900};
constexpr auto paste_screen_wait = 15ms;
constexpr int paste_reoffer_limit = 3;
constexpr auto paste_read_wait = 2s;
constexpr auto paste_read_settle = 100ms;
constexpr auto paste_read_poll = 10ms;

// Deliveries never overlap; every write of the clipboard by this program holds the clipboard lock.
std::mutex paste_delivery_lock;
std::mutex paste_clipboard_lock;

std::mutex paste_early_lock;
std::vector<EarlyReader> paste_early_list;

bool paste_ask(const std::function<bool()>& check, bool otherwise) { return check ? check() : otherwise; }

// One delivery's state while the steps run.
class PasteRun {
public:
    PasteRun(const PasteEnvironment& env, const PasteRequest& request, const PasteChecks& checks)
        : env_(env), request_(request), checks_(checks) {}
    PasteRun(const PasteRun&) = delete;
    PasteRun& operator=(const PasteRun&) = delete;

    // Refusals belong to this delivery: what the clipboard holds afterwards is served to everyone.
    // They end under the delivery lock, before the next delivery can set its own.
    base::Expected<DeliveryOutcome, std::string> run() {
        std::lock_guard delivery(paste_delivery_lock);
        auto result = run_locked();
        end_tracking();
        return result;
    }

private:
    bool still_deliverable() { return paste_ask(checks_.still_deliverable, true); }
    bool selection_unchanged() { return paste_ask(checks_.selection_unchanged, true); }
    void mark(std::string_view stage) {
        if (checks_.mark) checks_.mark(stage);
    }
    bool keys_up() { return modifiers_released(env_.windows); }
    bool alive() { return platform::target::is_alive(env_.windows, *request_.target); }
    bool in_front() { return env_.windows.active_window() == request_.target->window; }
    bool owned() {
        const auto owned = env_.clipboard.owned();
        return owned && *owned;
    }
    bool sequence_is(std::uint32_t expected) {
        const auto sequence = env_.clipboard.sequence();
        return sequence && *sequence == expected;
    }
    bool clipboard_as_written() { return expected_ != 0 && owned() && sequence_is(expected_); }
    bool focus_confirmed() { return confirm_target_focus(env_, *request_.target, &focus_); }

    DeliveryOutcome ended(std::string_view message) const {
        return DeliveryOutcome{true, false, with_preservation_note(message, preservation_failed_), std::nullopt};
    }

    base::Expected<DeliveryOutcome, std::string> run_locked();
    void end_tracking() {
        if (tracking_) env_.clipboard.track({});
        tracking_ = false;
    }

    void wait_for_keys();
    // Takes the clipboard afresh with the text once the refusals apply, so that the read log holds
    // only reads made under them; false when the clipboard changed or could not be taken.
    bool offer();
    // Refuses readers of earlier dictations and re-offers the text when one read it first; false
    // when a re-offer could not be made.
    bool screen_early_readers();
    bool wait_for_read();
    std::string restore_after_paste(std::string message);

    const PasteEnvironment& env_;
    const PasteRequest& request_;
    const PasteChecks& checks_;
    std::optional<platform::clipboard::Snapshot> snapshot_;
    bool preservation_failed_ = false;
    std::uint32_t expected_ = 0;
    bool tracking_ = false;
    std::vector<std::uint32_t> refused_;
    std::optional<platform::accessibility::Baseline> baseline_;
    // The focused element as the last focus check found it: its role chooses the paste keys.
    platform::accessibility::Focus focus_;
};

void PasteRun::wait_for_keys() {
    const auto started = env_.windows.now();
    bool noticed = false;
    while (!keys_up()) {
        if (!still_deliverable()) break;
        const auto limit =
            paste_ask(checks_.another_session_active, false) ? paste_key_limit_while_recording : paste_key_limit;
        const auto waited = env_.windows.now() - started;
        if (std::chrono::duration_cast<std::chrono::seconds>(waited) >= limit) break;
        if (!noticed && waited >= paste_notice_after) {
            noticed = true;
            if (checks_.release_keys_notice) checks_.release_keys_notice();
        }
        env_.windows.sleep_for(paste_key_poll);
    }
    mark("keys_released");
}

bool PasteRun::offer() {
    std::lock_guard lock(paste_clipboard_lock);
    if (!clipboard_as_written()) return false;
    const auto written = env_.clipboard.write_text(request_.text, request_.private_clipboard);
    if (!written) return false;
    expected_ = written->sequence;
    return true;
}

bool PasteRun::screen_early_readers() {
    const std::uint32_t target_pid = request_.target->process_id;
    bool reoffered = false;
    for (int offers = 0;;) {
        const auto until = env_.windows.now() + paste_screen_wait;
        std::optional<Read> early;
        for (;;) {
            for (const auto& read : env_.clipboard.reads())
                if (!read.manager && !read.refused) {
                    early = read;
                    break;
                }
            if (early || env_.windows.now() >= until) break;
            env_.windows.sleep_for(1ms);
        }
        if (!early || offers >= paste_reoffer_limit || early->pid == 0 || early->pid == target_pid) break;
        // A reader that took the text before the target is refused from now on, and the text is
        // offered afresh so that the target's read can be told from it.
        if (const auto created = env_.windows.process_start(early->pid))
            remember_early_reader({early->pid, *created});
        refused_.push_back(early->pid);
        env_.clipboard.track(refused_);
        std::lock_guard lock(paste_clipboard_lock);
        if (!clipboard_as_written()) return false;
        const auto written = env_.clipboard.write_text(request_.text, request_.private_clipboard);
        if (!written) return false;
        expected_ = written->sequence;
        reoffered = true;
        ++offers;
    }
    if (reoffered) mark("clipboard_bridge_reoffered");
    return true;
}

bool PasteRun::wait_for_read() {
    const std::uint32_t target_pid = request_.target->process_id;
    const auto deadline = env_.windows.now() + paste_read_wait;
    std::optional<Clock::time_point> seen;
    bool seen_anonymous = false;
    for (;;) {
        if (!owned() || !sequence_is(expected_) || !in_front() || !still_deliverable()) return false;
        if (tracking_) {
            for (const auto& read : env_.clipboard.reads()) {
                if (read.manager || read.refused) continue;
                if (read.after_arm && (read.pid == target_pid || read.pid == 0)) {
                    if (!seen) {
                        seen = env_.windows.now();
                        seen_anonymous = read.pid == 0;
                    }
                    continue;
                }
                // A stranger that read the dictation is refused on later deliveries too.
                if (read.pid != 0 && read.pid != target_pid)
                    if (const auto created = env_.windows.process_start(read.pid))
                        remember_early_reader({read.pid, *created});
                mark("clipboard_read_unrelated_or_early");
                return false;
            }
            if (seen && env_.windows.now() - *seen >= paste_read_settle) {
                mark(seen_anonymous ? "clipboard_read_anonymous" : "clipboard_read_target");
                return true;
            }
        } else {
            if (!baseline_ || !env_.accessibility) return false;
            // Waits up to 100 ms for the field to show the text.
            if (env_.accessibility->arrived(static_cast<pid_t>(target_pid), *baseline_)) return true;
        }
        if (env_.windows.now() >= deadline) return false;
        env_.windows.sleep_for(paste_read_poll);
    }
}

std::string PasteRun::restore_after_paste(std::string message) {
    const bool history_wish = !request_.private_clipboard && env_.clipboard.history_enabled();
    bool in_history = false;
    if (history_wish) {
        if (env_.clipboard.history_contains(request_.text)) {
            in_history = true;
            mark("clipboard_history_retained");
        } else {
            std::unique_lock lock(paste_clipboard_lock);
            if (clipboard_as_written()) {
                const auto written = env_.clipboard.write_text(request_.text, false);
                lock.unlock();
                if (written) {
                    expected_ = written->sequence;
                    mark("clipboard_history_retry");
                    in_history = env_.clipboard.history_contains(request_.text);
                    mark(in_history ? "clipboard_history_retained" : "clipboard_history_unavailable");
                } else {
                    mark("clipboard_history_unavailable");
                }
            } else {
                mark("clipboard_history_unavailable");
            }
        }
    }

    platform::clipboard::Restored restored;
    {
        std::lock_guard lock(paste_clipboard_lock);
        restored = env_.clipboard.restore(*snapshot_, expected_);
    }
    switch (restored.status) {
    case RestoreStatus::restored:
        mark("clipboard_restored");
        if (snapshot_->empty()) return std::string(restored_empty_message);
        if (request_.private_clipboard) return std::string(restored_private_message);
        if (in_history) return std::string(restored_in_history_message);
        if (!history_wish) return std::string(restored_no_history_message);
        return std::string(restored_unconfirmed_message);
    case RestoreStatus::failed:
        mark("clipboard_restore_failed");
        return std::string(restore_failed_message);
    case RestoreStatus::newer_copy_kept: mark("clipboard_newer_copy_kept"); break;
    case RestoreStatus::unavailable: mark("clipboard_restore_unavailable"); break;
    }
    return message + std::string(clipboard_as_written() ? unverified_note : newer_copy_note);
}

base::Expected<DeliveryOutcome, std::string> PasteRun::run_locked() {
    {
        std::lock_guard lock(paste_clipboard_lock);
        // The owner thread must take a request before anything else happens.
        if (!env_.clipboard.sequence()) return base::fail(std::string(clipboard_busy_message));
        if (!still_deliverable()) return base::fail(std::string(discarded_message));
        if (request_.preserve_clipboard) {
            auto snapshot = env_.clipboard.snapshot();
            if (snapshot) {
                snapshot_ = std::move(*snapshot);
            } else {
                mark("clipboard_preservation_unavailable");
                preservation_failed_ = true;
            }
        }
        const auto written = env_.clipboard.write_text(request_.text, request_.private_clipboard);
        // Nothing was taken: the clipboard still holds what it held.
        if (!written) return base::fail(std::string(copy_failed_message));
        expected_ = written->sequence;
    }
    mark("clipboard_written");

    if (!request_.target) return ended(copy_only_message);
    const Target& target = *request_.target;
    if (target.process_id == env_.own_pid) return ended(own_window_message);

    wait_for_keys();

    if (!still_deliverable()) return ended(discarded_after_copy_message);
    if (!alive()) return ended(target_closed_message);
    if (!keys_up()) return ended(keys_held_message);
    if (!clipboard_as_written()) return ended(clipboard_changed_message);
    if (!selection_unchanged()) return ended(selection_changed_message);

    if (!in_front()) {
        if (paste_ask(checks_.newer_dictation_elsewhere, false)) return ended(newer_dictation_message);
        if (!platform::target::restore_foreground(env_.windows, target.window)) return ended(focus_refused_message);
    }
    mark("foreground_ready");

    if (snapshot_) {
        if (env_.clipboard.tracks_readers()) {
            {
                std::lock_guard lock(paste_early_lock);
                retain_live_processes(paste_early_list,
                                      [&](std::uint32_t pid) { return env_.windows.process_start(pid); });
                for (const auto& reader : paste_early_list) refused_.push_back(reader.process_id);
            }
            env_.clipboard.track(refused_);
            tracking_ = true;
            mark("clipboard_read_tracking");
        } else {
            if (env_.accessibility)
                baseline_ = env_.accessibility->observe(static_cast<pid_t>(target.process_id), request_.text);
            mark(baseline_ ? "clipboard_target_observable" : "clipboard_target_unobservable");
        }
    }

    if (!still_deliverable()) return ended(discarded_after_copy_message);
    if (!clipboard_as_written()) return ended(clipboard_changed_message);
    if (!keys_up()) return ended(keys_held_message);
    if (!alive() || !focus_confirmed() || !selection_unchanged() || !in_front())
        return ended(selection_changed_message);

    if (tracking_) {
        if (!offer() || !screen_early_readers()) return ended(not_prepared_message);
        if (!still_deliverable() || !focus_confirmed() || !alive() || !selection_unchanged() || !keys_up() ||
            !in_front() || !clipboard_as_written())
            return ended(changed_before_paste_message);
        env_.clipboard.arm();
    }
    if (!alive()) return ended(focus_changed_before_paste_message);
    if (!still_deliverable() || !keys_up() || !in_front() || !sequence_is(expected_))
        return ended(focus_changed_before_paste_message);

    // The focused element's role first; the window's class only when the bus knows no role.
    const auto window_class = env_.windows.window_class(target.window);
    const auto keys = platform::target::paste_keys_for(window_class ? *window_class : platform::target::WindowClass{},
                                                       platform::accessibility::terminal_role(focus_));
    const bool pasted = env_.windows.send_paste(keys) == platform::target::PasteResult::sent;
    mark(pasted ? "paste_sent" : "paste_blocked");
    std::string message = with_preservation_note(pasted ? paste_sent_message : paste_blocked_message,
                                                 preservation_failed_);
    // A blocked paste leaves the dictation on the clipboard for the user to paste.
    if (!snapshot_ || !pasted) return DeliveryOutcome{true, pasted, std::move(message), std::nullopt};

    const bool confirmed = wait_for_read();
    if (tracking_) {
        const auto reads = env_.clipboard.reads();
        if (std::any_of(reads.begin(), reads.end(), [](const Read& read) { return read.refused; }))
            mark("clipboard_bridge_refused");
        end_tracking();
    }
    if (confirmed) {
        message = restore_after_paste(std::move(message));
    } else {
        message += std::string(clipboard_as_written() ? unverified_note : newer_copy_note);
    }
    return DeliveryOutcome{true, true, std::move(message), std::nullopt};
}

}  // namespace

std::string with_preservation_note(std::string_view message, bool preservation_failed) {
    std::string out(message);
    if (preservation_failed) out += preservation_note;
    return out;
}

bool modifiers_released(platform::target::TargetWindows& windows) { return !windows.modifiers_down(); }

bool confirm_target_focus(const PasteEnvironment& env, const Target& target, platform::accessibility::Focus* seen) {
    auto& windows = env.windows;
    const auto window_tests = [&] {
        const auto pid = windows.window_pid(target.window);
        return pid && *pid == target.process_id && *pid != env.own_pid && windows.active_window() == target.window &&
               windows.focus_within(target.window);
    };
    if (!window_tests()) return false;
    // Without an accessibility bus, as for an application with no accessible, the X11 tests decide.
    if (env.accessibility) {
        const auto focus = env.accessibility->focused_element(static_cast<pid_t>(target.process_id));
        if (seen) *seen = focus ? *focus : platform::accessibility::Focus{};
        if (!focus || !platform::accessibility::focus_allows_paste(*focus)) return false;
    }
    return window_tests();
}

base::Expected<void, std::string> clipboard_worker(platform::clipboard::Clipboard& clipboard, std::string_view text) {
    std::lock_guard lock(paste_clipboard_lock);
    const auto written = clipboard.write_text(text, false);
    if (written) return {};
    if (written.error() == platform::clipboard::Error::failed) return base::fail(std::string(copy_failed_message));
    return base::fail(std::string(platform::clipboard::busy_message));
}

bool window_is_foreground_of(platform::target::TargetWindows& windows, platform::target::WindowId window,
                             std::uint32_t process_id) {
    const auto pid = windows.window_pid(window);
    return pid && *pid == process_id && process_id != static_cast<std::uint32_t>(::getpid()) &&
           windows.active_window() == window;
}

void retain_live_processes(std::vector<EarlyReader>& readers,
                           const std::function<std::optional<std::uint64_t>(std::uint32_t)>& process_start) {
    std::erase_if(readers, [&](const EarlyReader& reader) {
        const auto start = process_start(reader.process_id);
        return !start || *start == 0 || *start != reader.created;
    });
}

void remember_early_reader(const EarlyReader& reader) {
    std::lock_guard lock(paste_early_lock);
    if (std::find(paste_early_list.begin(), paste_early_list.end(), reader) != paste_early_list.end()) return;
    if (paste_early_list.size() >= early_readers_limit) paste_early_list.erase(paste_early_list.begin());
    paste_early_list.push_back(reader);
}

std::vector<EarlyReader> early_readers() {
    std::lock_guard lock(paste_early_lock);
    return paste_early_list;
}

void reset_early_readers() {
    std::lock_guard lock(paste_early_lock);
    paste_early_list.clear();
}

base::Expected<DeliveryOutcome, std::string> paste_into_target(const PasteEnvironment& env,
                                                               const PasteRequest& request,
                                                               const PasteChecks& checks) {
    return PasteRun(env, request, checks).run();
}

}  // namespace shell::delivery
