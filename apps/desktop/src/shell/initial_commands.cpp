#include "shell/initial_commands.h"

#include "http/text.h"
#include "json_records/records.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"
#include "shell/capture_access.h"
#include "shell/commands.h"
#include "shell/dispatch.h"
#include "shell/handlers.h"
#include "shell/state.h"

#include <nlohmann/json.hpp>

#include <map>

namespace shell {
namespace {

constexpr std::size_t probe_entries_max = 16;

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest valid sequence starting here, at most four bytes.
        std::size_t length = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n)
            if (http::valid_utf8(bytes.substr(i, n))) length = n;
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out += bytes.substr(i, length);
            i += length;
        }
    }
    return out;
}

CommandResult data_location(App& app, const CommandCall&, const commands::Arguments&) {
    const auto shell = app.state.try_get<Shell>();
    return nlohmann::json{{"root", path_text(shell->root)}}.dump();
}

rt::Task<CommandResult> probe_result(App& app, CommandCall, commands::Arguments args) {
    const auto shell = app.state.try_get<Shell>();
    if (!shell->probe) co_return base::fail(std::string(probe_disabled_message));
    const auto& checks = args.get<std::map<std::string, nlohmann::json>>("result");
    if (checks.size() > probe_entries_max) co_return base::fail(std::string(probe_disabled_message));
    std::map<std::string, bool> result;
    for (const auto& [name, value] : checks) {
        if (!value.is_boolean()) co_return base::fail(std::string(probe_disabled_message));
        result.emplace(name, value.get<bool>());
    }
    bool passed = true;
    for (const auto& [name, value] : result) passed = passed && value;
    std::string text = json_records::to_compact(result);
    auto write = [target = shell->root / "probe.json", text = std::move(text)] { return write_file_atomic(target, text); };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return base::fail(std::string(recording_storage_failed_message));
    if (app.shell) app.shell->quit(passed ? 0 : 1);
    co_return std::string("null");
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return replace_invalid_utf8(path.native()); }

void register_initial_commands(CommandTable& table) {
    commands::add_sync(table, "data_location", data_location);
    commands::add_task(table, "probe_result", probe_result);
}

}  // namespace shell
