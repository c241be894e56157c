#include "shell/commands_quit.h"

#include <exception>
#include <variant>

#include "desktop_settings/engine.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/capture_access.h"
#include "shell/commands.h"
#include "shell/ducking/notify.h"
#include "shell/handlers.h"
#include "shell/state.h"

namespace shell::commands {
namespace {

// A quit step that blocks and answers nothing, on the pool; one that fails is one that did nothing.
rt::Task<void> quit_blocking_step(std::function<void()> step) {
    auto run = [step = std::move(step)] {
        step();
        return true;
    };
    try {
        (void)co_await rt::blocking(std::move(run));
    } catch (...) {
    }
}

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
    (void)co_await finish_quit(app, shell->quit_generation.load());
    co_return std::string("null");
}

CommandResult request_quit(App& app, const CommandCall&, const Arguments&) {
    begin_quit(app);
    return std::string("null");
}

// Takes the finishing steps of `generation` for this run: only the current, still pending quit,
// and only once.
bool claim_finishing(Shell& shell, std::uint64_t generation) {
    if (!shell.quitting.load() || shell.quit_generation.load() != generation) return false;
    std::uint64_t previous = shell.quit_finishing.load();
    while (previous < generation) {
        if (shell.quit_finishing.compare_exchange_weak(previous, generation)) return true;
    }
    return false;
}

}  // namespace

rt::Task<QuitEnd> finish_quit(App& app, std::uint64_t generation) {
    const auto shell = app.state.try_get<Shell>();
    if (shell && !claim_finishing(*shell, generation)) co_return QuitEnd::not_ours;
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
        // A recorder that cannot be reached has nothing to resume.
        if (services->request_resume) co_await quit_blocking_step(services->request_resume);
        // The window is on its way forward before a new quit request can start.
        if (app.shell) app.shell->post([&app] { show_main_window(app); });
        if (shell) shell->quitting.store(false);
        co_return QuitEnd::abandoned;
    }
    co_await unload_speech_model(services);
    // Contents that do not reach a clipboard manager end with the process, as without one.
    if (services->hand_over_clipboard) co_await quit_blocking_step(services->hand_over_clipboard);
    if (app.shell) app.shell->quit(0);
    co_return QuitEnd::exited;
}

void register_quit_commands(App& app) {
    app.state.manage(std::make_shared<QuitServices>());
    add_task(app.commands, "quit_ready", quit_ready);
    add_sync(app.commands, "request_quit_command", request_quit);
}

}  // namespace shell::commands

namespace shell {

void begin_quit(App& app) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) {
        if (app.shell) app.shell->quit(0);
        return;
    }
    if (shell->quitting.exchange(true)) return;
    const std::uint64_t generation = shell->quit_generation.fetch_add(1) + 1;
    // A page that is gone cannot save anything; the quit task goes on without it.
    if (app.shell) {
        if (auto* main = app.shell->find_window("main")) main->emit("tamble-quit", "null");
    }
    rt::spawn(app.executor, quit_task(app, generation), "quit task");
}

rt::Task<commands::QuitEnd> quit_task(App& app, std::uint64_t generation) {
    const auto services = app.state.try_get<commands::QuitServices>();
    if (services && services->page_wait)
        co_await services->page_wait(commands::page_answer_wait);
    else
        co_await rt::sleep_for(commands::page_answer_wait);
    const commands::QuitEnd end = co_await commands::finish_quit(app, generation);
    co_return end;
}

}  // namespace shell
