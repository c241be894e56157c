#include "shell/initial_commands.h"

#include "http/text.h"
#include "json_records/records.h"
#include "runtime/runtime.h"
#include "shell/atomic_file.h"
#include "shell/capture_access.h"
#include "shell/dispatch.h"
#include "shell/handlers.h"
#include "shell/state.h"

#include <nlohmann/json.hpp>

#include <map>

namespace shell {
namespace {

struct ProbeArguments {
    std::map<std::string, bool> result;
};

struct OverlayArguments {
    std::string action;
    std::optional<std::uint64_t> nonce;
};

}  // namespace
}  // namespace shell

template <>
inline constexpr auto json_records::record_fields<shell::ProbeArguments> =
    json_records::record<shell::ProbeArguments>("ProbeArguments", json_records::field("result", &shell::ProbeArguments::result))
        .lenient();
template <>
inline constexpr auto json_records::record_fields<shell::OverlayArguments> = json_records::record<shell::OverlayArguments>(
    "OverlayArguments", json_records::field("action", &shell::OverlayArguments::action),
    json_records::field("nonce", &shell::OverlayArguments::nonce))
                                                                                 .lenient();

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

CommandResult data_location(App& app, const CommandCall& call) {
    if (auto allowed = authorize_command(call, "main"); !allowed) return base::fail(std::move(allowed.error()));
    const auto shell = app.state.try_get<Shell>();
    if (!shell) return base::fail(std::string(untrusted_document_message));
    return nlohmann::json{{"root", path_text(shell->root)}}.dump();
}

CommandResult tray_menu_ready(App&, const CommandCall& call) {
    if (auto allowed = authorize_command(call, "tray-menu"); !allowed) return base::fail(std::move(allowed.error()));
    // No menu has been published while the tray is not installed.
    return std::string("null");
}

CommandResult overlay_action(App& app, const CommandCall& call) {
    if (auto allowed = authorize_command(call, "overlay"); !allowed) return base::fail(std::move(allowed.error()));
    auto arguments = json_records::read_bytes<OverlayArguments>(call.arguments_json);
    if (!arguments) return base::fail(std::string(invalid_action_message));
    if (arguments->action == "alive") {
        if (arguments->nonce && app.hooks.note_panel_alive) app.hooks.note_panel_alive(app, *arguments->nonce);
        return std::string("null");
    }
    if (arguments->action == "open") {
        show_main_window(app);
        return std::string("null");
    }
    return base::fail(std::string(invalid_action_message));
}

rt::Task<CommandResult> probe_result(App& app, CommandCall call) {
    if (auto allowed = authorize_command(call, "main"); !allowed) co_return base::fail(std::move(allowed.error()));
    const auto shell = app.state.try_get<Shell>();
    if (!shell || !shell->probe) co_return base::fail(std::string(probe_disabled_message));
    auto arguments = json_records::read_bytes<ProbeArguments>(call.arguments_json);
    if (!arguments || arguments->result.size() > probe_entries_max) co_return base::fail(std::string(probe_disabled_message));
    bool passed = true;
    for (const auto& [name, value] : arguments->result) passed = passed && value;
    std::string text = json_records::to_compact(arguments->result);
    auto write = [target = shell->root / "probe.json", text = std::move(text)] { return write_file_atomic(target, text); };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return base::fail(std::string(recording_storage_failed_message));
    if (app.shell) app.shell->quit(passed ? 0 : 1);
    co_return std::string("null");
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return replace_invalid_utf8(path.native()); }

void register_initial_commands(CommandTable& table) {
    table.add("data_location", "main", data_location);
    table.add_task("probe_result", "main", probe_result);
    table.add("overlay_action", "overlay", overlay_action);
    table.add("tray_menu_ready", "tray-menu", tray_menu_ready);
}

}  // namespace shell
