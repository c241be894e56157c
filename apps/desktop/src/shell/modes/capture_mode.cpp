#include "shell/modes/capture_mode.h"

#include "api_error.h"
#include "cleanup/modes/captured.h"
#include "cleanup/modes/retention.h"
#include "cleanup/modes/routes.h"
#include "cleanup/modes/store.h"
#include "latency/trace.h"
#include "shell/app.h"
#include "shell/capture/hooks.h"
#include "shell/context/context.h"
#include "shell/context/worker.h"
#include "shell/modes/modes.h"
#include "shell/state.h"

#include <algorithm>
#include <memory>

namespace shell::modes {
namespace {

using capture::HookResult;

// The slot is emptied whatever the start does next.
std::optional<std::pair<std::string, std::string>> take_pending_mode(App& app) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return std::nullopt;
    return shell->pending_mode.with([](auto& pending) {
        auto taken = std::move(pending);
        pending.reset();
        return taken;
    });
}

rt::Task<HookResult> attach_mode(App& app, base::Uuid id) {
    const auto pending = take_pending_mode(app);
    auto store = co_await store_of(app);
    if (!store) co_return base::fail(std::move(store.error().message));
    auto settings = co_await cleanup::modes::store::shared_settings(**store);
    if (!settings) co_return base::fail(std::move(settings.error().message));

    const auto mode_id = chosen_mode_id(pending, id, settings->active);
    const auto found = std::find_if(settings->profiles.begin(), settings->profiles.end(),
                                    [&](const auto& profile) { return profile.id == mode_id; });
    if (found == settings->profiles.end()) co_return base::fail(std::string(default_mode_unavailable_message));
    auto profile = *found;
    // The start is requested once its mode is known; a start refused before that leaves no trace.
    latency::mark(id, "capture_requested");

    const bool pending_context = context::needs_context(profile);
    // A named empty context: a braced temporary in the call is destroyed twice by this compiler.
    cleanup::modes::ContextSnapshot none;
    auto stored = co_await cleanup::modes::captured::attach_mode(**store, id, profile, std::move(none), pending_context);
    if (!stored) {
        if (stored.error().code == api::ErrorCode::storage_full) co_return base::fail(std::string("storage_full"));
        co_return base::fail(std::move(stored.error().message));
    }
    if (pending_context) context::start_context_capture(app, id, std::move(profile));
    co_return HookResult{};
}

rt::Task<void> remove_captured(App& app, base::Uuid id) {
    auto store = co_await store_of(app);
    if (!store) co_return;
    auto guard = co_await (*store)->mode_lock.lock();
    (void)co_await cleanup::modes::retention::remove_captured(**store, id);
}

rt::Task<void> settle_without_context(App& app, base::Uuid id) {
    auto store = co_await store_of(app);
    if (!store) co_return;
    std::optional<cleanup::modes::ContextSnapshot> nothing;
    (void)co_await cleanup::modes::captured::complete_context(**store, id, std::move(nothing));
}

// A deleted recording keeps no snapshot: its context goes with the file.
rt::Task<HookResult> discard_captured_context(App& app, base::Uuid id, std::vector<base::Uuid> jobs) {
    auto store = co_await store_of(app);
    if (!store) co_return base::fail(std::move(store.error().message));
    auto guard = co_await (*store)->mode_lock.lock();
    if (auto sealed = co_await cleanup::modes::retention::seal_job_records(**store, guard.running(), std::move(jobs)); !sealed)
        co_return base::fail(std::move(sealed.error().message));
    auto removed = co_await cleanup::modes::retention::remove_captured(**store, id);
    if (!removed) co_return base::fail(std::move(removed.error().message));
    co_return HookResult{};
}

}  // namespace

std::string chosen_mode_id(const std::optional<std::pair<std::string, std::string>>& pending, const base::Uuid& id,
                           const std::string& active) {
    if (pending && pending->first == id.to_string()) return pending->second;
    return active;
}

void install_mode_capture(App& app) {
    const auto hooks = capture::shared_hooks(app);
    hooks->attach_mode = attach_mode;
    hooks->remove_captured = remove_captured;
    hooks->settle_without_context = settle_without_context;
    hooks->discard_captured_context = discard_captured_context;
}

}  // namespace shell::modes
