#include "shell/onboarding.h"

#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"
#include "shell/commands.h"
#include "shell/state.h"

#include <string>

namespace shell::onboarding {
namespace {

rt::Task<CommandResult> onboarding_get(App& app, CommandCall, commands::Arguments) {
    auto read = [root = app.state.try_get<Shell>()->root] { return recorded_version(root); };
    std::uint32_t completed = 0;
    try {
        completed = co_await rt::blocking(std::move(read));
    } catch (...) {
        completed = 0;  // as an unreadable file
    }
    co_return progress_json(completed);
}

rt::Task<CommandResult> onboarding_save(App& app, CommandCall, commands::Arguments args) {
    const std::uint32_t completed = args.get<bool>("completed") ? current_version : 0;
    auto write = [root = app.state.try_get<Shell>()->root, completed] {
        // A folder that cannot be made shows in the write that follows.
        (void)platform::files::mkdirs(root / "State");
        return bool(write_file_atomic(root / "State" / "onboarding.json", json_records::to_compact(State{completed})));
    };
    bool written = false;
    try {
        written = co_await rt::blocking(std::move(write));
    } catch (...) {
        written = false;
    }
    if (!written) co_return base::fail(std::string(save_failed_message));
    co_return progress_json(completed);
}

CommandResult accessibility_status(App&, const CommandCall&, const commands::Arguments&) {
    return std::string(R"({"supported":false,"trusted":false,"tap_active":false,"globe_action":null})");
}

CommandResult accessibility_open(App&, const CommandCall&, const commands::Arguments&) {
    return base::fail(std::string(accessibility_elsewhere_message));
}

}  // namespace

std::uint32_t recorded_version(const std::filesystem::path& root) {
    auto bytes = platform::files::read_file(root / "State" / "onboarding.json");
    if (!bytes) return 0;
    auto state = json_records::read_bytes<State>(*bytes);
    return state ? state->completed_version : 0;
}

std::string progress_json(std::uint32_t completed) {
    return R"({"completed_version":)" + std::to_string(completed) + R"(,"current_version":)" +
           std::to_string(current_version) + "}";
}

void register_onboarding_commands(CommandTable& table) {
    commands::add_task(table, "onboarding_get", onboarding_get);
    commands::add_task(table, "onboarding_save", onboarding_save);
    commands::add_sync(table, "accessibility_status", accessibility_status);
    commands::add_sync(table, "accessibility_open", accessibility_open);
}

}  // namespace shell::onboarding
