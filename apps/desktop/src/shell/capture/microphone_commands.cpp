#include "shell/capture/microphone_commands.h"

#include "shell/capture/recorder_tasks.h"
#include "json_records/records.h"
#include "runtime/runtime.h"
#include "shell/capture/recorder.h"
#include "shell/commands.h"
#include "shell/state.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace shell {
namespace {

using MicrophoneAnswer = recorder::RecorderResult<microphone::MicrophoneList>;

using MicrophoneAsk = std::function<MicrophoneAnswer(const recorder::RecorderHandle&)>;

// Runs `ask` with a clone of the shell's recorder handle on the blocking pool and encodes its list.
rt::Task<CommandResult> microphone_run(App& app, MicrophoneAsk ask, std::string_view unavailable) {
    recorder::RecorderHandle handle = app.state.try_get<Shell>()->recorder;
    auto work = [handle = std::move(handle), ask = std::move(ask)]() -> MicrophoneAnswer { return ask(handle); };
    auto answer = co_await recorder::off_executor(std::move(work));
    if (!answer) co_return base::fail(std::string(unavailable));
    if (!*answer) co_return base::fail(std::move(answer->error()));
    co_return json_records::to_compact(**answer);
}

rt::Task<CommandResult> list_microphones(App& app, CommandCall, commands::Arguments) {
    MicrophoneAsk ask = [](const recorder::RecorderHandle& handle) { return recorder::request_microphones(handle); };
    return microphone_run(app, std::move(ask), microphone_list_unavailable_message);
}

rt::Task<CommandResult> select_microphone(App& app, CommandCall, commands::Arguments args) {
    MicrophoneAsk ask = [device = args.find<std::string>("deviceId")](const recorder::RecorderHandle& handle) {
        return recorder::request_select_microphone(handle, device);
    };
    return microphone_run(app, std::move(ask), microphone_selection_unavailable_message);
}

rt::Task<CommandResult> microphone_prefer_built_in(App& app, CommandCall, commands::Arguments args) {
    MicrophoneAsk ask = [enabled = args.get<bool>("enabled")](const recorder::RecorderHandle& handle) {
        return recorder::request_prefer_built_in(handle, enabled);
    };
    return microphone_run(app, std::move(ask), microphone_settings_unavailable_message);
}

}  // namespace

void register_microphone_commands(CommandTable& table) {
    commands::add_task(table, "list_microphones", list_microphones);
    commands::add_task(table, "select_microphone", select_microphone);
    commands::add_task(table, "microphone_prefer_built_in", microphone_prefer_built_in);
}

}  // namespace shell
