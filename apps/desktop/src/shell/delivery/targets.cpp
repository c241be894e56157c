#include "shell/delivery/targets.h"

#include "shell/app.h"
#include "shell/capture/hooks.h"
#include "shell/shortcut/session.h"

#include <unistd.h>

#include <algorithm>

namespace shell::delivery {

DeliveryTargetEntry* DeliveryTargets::find_locked(std::string_view session_id) {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const DeliveryTargetEntry& e) { return e.session_id == session_id; });
    return found == entries_.end() ? nullptr : &*found;
}

const DeliveryTargetEntry* DeliveryTargets::find_locked(std::string_view session_id) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const DeliveryTargetEntry& e) { return e.session_id == session_id; });
    return found == entries_.end() ? nullptr : &*found;
}

DeliveryTargetEntry& DeliveryTargets::find_or_add_locked(const std::string& session_id) {
    if (auto* existing = find_locked(session_id)) return *existing;
    DeliveryTargetEntry added;
    added.session_id = session_id;
    added.stamp = ++last_stamp_;
    entries_.push_back(std::move(added));
    while (entries_.size() > limit) entries_.pop_front();
    return entries_.back();
}

void DeliveryTargets::upsert(const std::string& session_id, std::optional<DeliveryTarget> target) {
    std::lock_guard lock(mutex_);
    find_or_add_locked(session_id).start_target = target;
}

std::optional<DeliveryTarget> DeliveryTargets::start_target(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    const auto* e = find_locked(session_id);
    return e ? e->start_target : std::nullopt;
}

void DeliveryTargets::set_stop_target(std::string_view session_id, DeliveryTarget target) {
    std::lock_guard lock(mutex_);
    if (auto* e = find_locked(session_id)) e->stop_target = target;
}

std::optional<DeliveryTarget> DeliveryTargets::delivery_target(std::string_view session_id, bool prefer_stop) const {
    std::lock_guard lock(mutex_);
    const auto* e = find_locked(session_id);
    if (!e) return std::nullopt;
    if (prefer_stop && e->stop_target) return e->stop_target;
    return e->start_target;
}

void DeliveryTargets::mark_capturing(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    find_or_add_locked(session_id).capturing = true;
}

void DeliveryTargets::mark_stopped(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    find_or_add_locked(session_id).stopped = true;
}

void DeliveryTargets::mark_canceled(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    if (auto* e = find_locked(session_id)) e->canceled = true;
}

void DeliveryTargets::forget_unstarted(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const DeliveryTargetEntry& e) {
        return e.session_id == session_id && !e.capturing && !e.stopped;
    });
}

bool DeliveryTargets::is_canceled(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    const auto* e = find_locked(session_id);
    return e && e->canceled;
}

bool DeliveryTargets::is_deliverable(std::string_view session_id) const {
    return deliverable_stamp(session_id).has_value();
}

std::optional<std::uint64_t> DeliveryTargets::deliverable_stamp(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    const auto* e = find_locked(session_id);
    if (!e || e->canceled || !(e->capturing || e->stopped)) return std::nullopt;
    return e->stamp;
}

bool DeliveryTargets::newer_than(std::uint64_t stamp) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const DeliveryTargetEntry& e) { return e.stamp > stamp; });
}

void DeliveryTargets::mark_paste_sent(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    if (auto* e = find_locked(session_id)) e->paste_sent = true;
}

bool DeliveryTargets::paste_sent(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    const auto* e = find_locked(session_id);
    return e && e->paste_sent;
}

bool DeliveryTargets::claim_job(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    return delivered_jobs_.insert(job_id).second;
}

bool DeliveryTargets::job_delivered(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    return delivered_jobs_.find(job_id) != delivered_jobs_.end();
}

base::Expected<ClaimedDelivery, ClaimRefusal> DeliveryTargets::claim_delivery(std::string_view session_id,
                                                                             const std::string& job_id,
                                                                             bool prefer_stop) {
    std::lock_guard lock(mutex_);
    const auto* e = find_locked(session_id);
    if (!e || e->canceled || !(e->capturing || e->stopped)) return base::fail(ClaimRefusal::not_deliverable);
    if (!delivered_jobs_.insert(job_id).second) return base::fail(ClaimRefusal::already_delivered);
    return ClaimedDelivery{prefer_stop && e->stop_target ? e->stop_target : e->start_target, e->stamp};
}

std::optional<DeliveryTargetEntry> DeliveryTargets::entry(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    const auto* e = find_locked(session_id);
    if (!e) return std::nullopt;
    return *e;
}

std::deque<DeliveryTargetEntry> DeliveryTargets::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::shared_ptr<DeliveryState> delivery_state(App& app) { return app.state.try_get<DeliveryState>(); }

namespace {

std::optional<DeliveryTarget> targets_foreground(DeliveryState& state) {
    if (!state.windows) return std::nullopt;
    return platform::target::foreground_target(*state.windows);
}

}  // namespace

void remember_target(App& app, const std::string& session_id) {
    const auto state = delivery_state(app);
    if (!state) return;
    // The window system is asked before the register's lock is taken: it may be slow.
    auto target = targets_foreground(*state);
    state->targets.upsert(session_id, target);
}

void remember_stop_target(App& app, const std::string& session_id) {
    const auto state = delivery_state(app);
    if (!state || !state->windows) return;
    const auto target = platform::target::foreground_target(*state->windows);
    // Our own window in front (the overlay or the main page) is never where the text goes.
    if (!target || target->process_id == static_cast<std::uint32_t>(::getpid())) return;
    state->targets.set_stop_target(session_id, *target);
}

std::optional<DeliveryTarget> pending_target(App& app, std::string_view attempt) {
    const auto state = delivery_state(app);
    if (!state) return std::nullopt;
    return state->targets.start_target(attempt);
}

void set_pending_target(App& app, const std::string& attempt, DeliveryTarget target) {
    if (const auto state = delivery_state(app)) state->targets.upsert(attempt, target);
}

void refresh_target(App& app, const std::string& attempt) { remember_stop_target(app, attempt); }

void install_delivery_hooks(App& app, std::shared_ptr<platform::target::TargetWindows> windows) {
    auto created = std::make_shared<DeliveryState>();
    created->windows = std::move(windows);
    app.state.manage(std::move(created));

    const auto hooks = capture::shared_hooks(app);
    hooks->refresh_delivery_target = [](App& a, const std::string& attempt) {
        if (const auto state = delivery_state(a)) {
            // A session the shortcut never registered (a start from the page) gets its entry here.
            state->targets.mark_stopped(attempt);
            remember_stop_target(a, attempt);
        }
    };
    hooks->attempt_canceled = [](App& a, const std::string& attempt) {
        const auto state = delivery_state(a);
        return state && state->targets.is_canceled(attempt);
    };

    const auto services = shortcut_services(app);
    services->remember_target = [](App& a, const std::string& session_id) { remember_target(a, session_id); };
    services->delivery_state = [](App& a, const std::string& session_id, std::string_view reported) {
        const auto state = delivery_state(a);
        if (!state) return;
        if (reported == "capturing") state->targets.mark_capturing(session_id);
        else if (reported == "canceled") state->targets.mark_canceled(session_id);
        else if (reported == "refused") state->targets.forget_unstarted(session_id);
    };
}

}  // namespace shell::delivery
