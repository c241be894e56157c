#include "shell/commands_quit.h"

#include <exception>
#include <variant>

#include "desktop_settings/engine.h"
#include "runtime/runtime.h"
#include "shell/capture_access.h"
#include "shell/commands.h"
#include "shell/ducking/notify.h"
#include "shell/handlers.h"
#include "shell/state.h"

namespace shell::commands {
namespace {

enum class Drain { saved, unsaved, unreachable };

rt::Task<Drain> ask_recorder(std::shared_ptr<QuitServices> services) {
    if (!services->request_drain_status) co_return Drain::unreachable;
    auto request = [services] { return services->request_drain_status(); };
    std::optional<base::Expected<CaptureStatus, std::string>> answer;
    try {
        answer.emplace(co_await rt::blocking(std::move(request)));
    } catch (...) {
        // The blocking task itself failed: no answer came back.
        co_return Drain::unreachable;
    }
    if (!*answer) co_return Drain::unreachable;
    const CaptureStatus& status = **answer;
    co_return !status.error || status.drain_confirmed ? Drain::saved : Drain::unsaved;
}

rt::Task<void> unload_speech_model(std::shared_ptr<QuitServices> services) {
    auto engine = services->speech_engine ? services->speech_engine() : nullptr;
    if (!engine) co_return;
    // Selecting no model unloads the current one; a refusal changes nothing about the exit.
    auto guard = co_await engine->try_lock_models();
    if (guard) {
        (void)engine->select_model(*guard, std::nullopt);
        guard->release();
    }
    for (int check = 1; check <= worker_poll_limit; ++check) {
        if (std::holds_alternative<desktop_settings::worker::Idle>(engine->worker_state())) co_return;
        if (check == worker_poll_limit) co_return;
        if (services->sleep)
            co_await services->sleep(worker_poll_interval);
        else
            co_await rt::sleep_for(worker_poll_interval);
    }
}

rt::Task<CommandResult> quit_ready(App& app, CommandCall, Arguments) {
    const auto shell = app.state.try_get<Shell>();
    // No quit in progress: nothing to finish.
    if (!shell || !shell->quitting.load()) co_return std::string("null");
    (void)co_await finish_quit(app);
    co_return std::string("null");
}

}  // namespace

rt::Task<bool> finish_quit(App& app) {
    const auto shell = app.state.try_get<Shell>();
    auto services = app.state.try_get<QuitServices>();
    if (!services) services = std::make_shared<QuitServices>();
    // Ducking ends and the tray shows no dictation; only the quit waits for the ducking thread.
    if (app.hooks.notify_worker_and_tray) app.hooks.notify_worker_and_tray(app, false, false);
    co_await audio::restore_before_quit(app);

    const Drain drain = co_await ask_recorder(services);
    bool proceed = drain == Drain::saved;
    if (drain == Drain::unreachable) {
        // Abandoned once for an unreachable recorder; the next quit goes on without it.
        proceed = services->recorder_missed.exchange(true);
    } else {
        services->recorder_missed.store(false);
    }
    if (!proceed) {
        // The drain left the recorder refusing starts; the program runs on, so it records again.
        if (services->request_resume) {
            auto resume = [services] {
                services->request_resume();
                return true;
            };
            try {
                (void)co_await rt::blocking(std::move(resume));
            } catch (...) {
                // A recorder that cannot be reached has nothing to resume.
            }
        }
        if (shell) shell->quitting.store(false);
        if (app.shell) app.shell->post([&app] { show_main_window(app); });
        co_return false;
    }
    co_await unload_speech_model(services);
    if (app.shell) app.shell->quit(0);
    co_return true;
}

void register_quit_commands(App& app) {
    app.state.manage(std::make_shared<QuitServices>());
    add_task(app.commands, "quit_ready", quit_ready);
}

}  // namespace shell::commands
