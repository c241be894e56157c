#include "shell/context/context.h"

#include "cleanup/modes/captured.h"
#include "cleanup/modes/routes.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/app.h"
#include "shell/capture/hooks.h"
#include "shell/delivery/delivery.h"
#include "shell/delivery/targets.h"

#include <utility>

namespace shell::context {

ContextServices mode_store_context_services() {
    ContextServices services;
    services.bind_context = [](App&, base::Uuid recording,
                               std::optional<ContextSnapshot> context) -> rt::Task<base::Expected<bool, std::string>> {
        auto store = co_await cleanup::modes::routes::shared_state();
        if (!store) co_return base::fail(std::move(store.error().message));
        auto wrote = co_await cleanup::modes::captured::complete_context(**store, recording, std::move(context));
        if (!wrote) co_return base::fail(std::move(wrote.error().message));
        co_return *wrote;
    };
    return services;
}

std::shared_ptr<ContextState> context_state(App& app) { return app.state.try_get<ContextState>(); }

std::optional<CaptureTarget> capture_target(App& app, const base::Uuid& recording) {
    const auto target = delivery::pending_target(app, recording.to_string());
    if (!target) return std::nullopt;
    return CaptureTarget{target->window, target->process_id};
}

rt::Task<void> capture_context_task(App& app, ModeProfile profile, std::optional<CaptureTarget> target,
                                    base::Uuid recording) {
    const auto state = context_state(app);
    if (!state) co_return;
    const std::string id = recording.to_string();
    std::optional<ContextSnapshot> context;
    auto ask = [sender = state->sender, id, target, profile = std::move(profile), waits = state->waits] {
        return capture(sender, id, target, profile, waits);
    };
    try {
        auto answer = co_await rt::blocking(std::move(ask));
        if (answer) context = std::move(*answer);
    } catch (...) {
        // A blocking task that could not run leaves the context absent, like a refusal.
    }
    bool bound = false;
    if (state->services.bind_context) {
        auto stored = co_await state->services.bind_context(app, recording, context);
        bound = stored && *stored && context.has_value();
    }
    if (!bound) cleanup_nowait(state->sender, id);
}

void start_context_capture(App& app, base::Uuid recording, ModeProfile profile) {
    if (!needs_context(profile) || !context_state(app)) return;
    auto target = capture_target(app, recording);
    rt::spawn(app.executor, capture_context_task(app, std::move(profile), target, recording), "context capture");
}

void install_context(App& app, Sender sender, ContextServices services, Waits waits) {
    auto state = std::make_shared<ContextState>();
    state->sender = std::move(sender);
    state->services = std::move(services);
    state->waits = waits;
    app.state.manage(state);

    const auto hooks = capture::shared_hooks(app);
    hooks->discard_context = [state](App&, const std::string& attempt) { cleanup_nowait(state->sender, attempt); };
    hooks->cleanup_context = [state](App&, const std::string& attempt) -> rt::Task<capture::HookResult> {
        auto confirm = [sender = state->sender, attempt, waits = state->waits] {
            return cleanup(sender, attempt, waits);
        };
        try {
            auto done = co_await rt::blocking(std::move(confirm));
            co_return done;
        } catch (...) {
            co_return base::fail(std::string(cleanup_timeout_message));
        }
    };

    if (const auto delivery = delivery::delivery_services(app)) {
        delivery->check_selection = [state](App&, const std::string& session_id) {
            return verify_selection(state->sender, session_id, state->waits);
        };
        delivery->forget_capture = [state](App&, const std::string& session_id) {
            cleanup_nowait(state->sender, session_id);
        };
    }
}

void install_context(App& app, Facilities facilities, ContextServices services) {
    install_context(app, spawn(std::move(facilities)), std::move(services));
}

}  // namespace shell::context
