#include "shell/models/import_model.h"

#include "shell/capture/recorder_tasks.h"
#include "cleanup/local_text/state.h"
#include "local_stt/engine.h"
#include "local_stt/managed.h"
#include "runtime/runtime.h"
#include "shell/commands.h"
#include "shell/file_path.h"
#include "shell/state.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace shell::models {
namespace {

using platform::shell::FileChoice;
using platform::shell::FileFilter;

// The recorder's status, asked on the blocking pool: the request waits for the recorder thread.
rt::Task<base::Expected<recorder::CaptureStatus, std::string>> import_recorder_status(App& app) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell) co_return base::fail(std::string(recorder::unavailable_message));
    auto status = co_await recorder::status_off_executor(shell->recorder);
    co_return status;
}

// Nothing when no capture runs, else the command's error.
rt::Task<std::optional<std::string>> import_refusal_while_recording(App& app) {
    auto status = co_await import_recorder_status(app);
    if (!status) co_return std::move(status.error());
    if (status->active) co_return std::string(finish_recording_message);
    co_return std::nullopt;
}

// Hands the shell's dialog answer to the awaiting task on its own executor; the dialog runs on the
// main loop, so no executor thread waits for the user.
struct FileDialogInitiation {
    template <class Handler>
    void operator()(Handler handler, platform::shell::Application* shell, FileFilter filter) const {
        auto executor = asio::get_associated_executor(handler);
        auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
        shell->pick_file(std::move(filter), [holder, executor](std::optional<FileChoice> choice) {
            if (!holder->has_value()) return;
            auto complete = [holder, choice = std::move(choice)]() mutable {
                Handler resume = std::move(**holder);
                holder->reset();
                std::move(resume)(std::move(choice));
            };
            rt::post_from_outside(executor, std::move(complete));
        });
    }
};

rt::Task<std::optional<FileChoice>> ask_for_weights_file(platform::shell::Application* shell) {
    FileFilter filter{std::string(weights_filter_name), {"bin", "gguf"}};
    FileDialogInitiation initiation;
    auto answer = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<FileChoice>)>(
        initiation, asio::use_awaitable, shell, std::move(filter));
    auto choice = co_await std::move(answer);
    co_return choice;
}

rt::Task<api::Result<desktop_settings::StateHandle>> import_settings_state(App& app) {
    if (const auto services = app.state.try_get<ModelServices>(); services && services->settings_state) {
        auto state = co_await services->settings_state();
        co_return state;
    }
    auto state = co_await desktop_settings::shared_state();
    co_return state;
}

rt::Task<api::Result<cleanup::local_text::StateHandle>> import_text_state(App& app) {
    if (const auto services = app.state.try_get<ModelServices>(); services && services->text_state) {
        auto state = co_await services->text_state();
        co_return state;
    }
    auto state = co_await cleanup::local_text::shared_runtime();
    co_return state;
}

rt::Task<CommandResult> import_model(App& app, CommandCall, commands::Arguments args) {
    const std::string model = args.get<std::string>("model");

    if (auto refused = co_await import_refusal_while_recording(app)) co_return base::fail(std::move(*refused));

    auto state = co_await import_settings_state(app);
    if (!state || !*state || !(*state)->engine) co_return base::fail(std::string(model_setup_unavailable_message));
    auto manager = local_stt::manager_of(*(*state)->engine);
    if (!manager) co_return base::fail(std::string(model_setup_unavailable_message));
    // Not a speech model: the local text models' manager takes it, when its catalogue holds it.
    if (!manager->catalogue_entry(model)) {
        auto text = co_await import_text_state(app);
        if (!text) co_return base::fail(std::move(text.error().message));
        if (!*text || !(*text)->manager) co_return base::fail(std::string(model_setup_unavailable_message));
        manager = (*text)->manager;
    }
    if (!manager->catalogue_entry(model)) co_return base::fail(std::string(unknown_model_message));

    if (!app.shell) co_return base::fail(std::string(model_setup_unavailable_message));
    auto choice = co_await ask_for_weights_file(app.shell);
    if (!choice) co_return std::string("null");
    auto path = into_path(*choice);
    if (!path) co_return base::fail(std::string(select_local_file_message));

    // A capture may have started while the dialog was open.
    if (auto refused = co_await import_refusal_while_recording(app)) co_return base::fail(std::move(*refused));

    auto imported = co_await manager->import_weights(std::move(*path), model);
    if (!imported) co_return base::fail(std::move(imported.error().message));
    co_return std::string("null");
}

}  // namespace

void register_model_commands(CommandTable& table) { commands::add_task(table, "import_model", import_model); }

}  // namespace shell::models
