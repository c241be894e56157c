#include "shell/panel/payloads.h"

#include "json_records/records.h"

#include <nlohmann/json.hpp>

namespace shell::panel {

std::string preferences_json(const preferences::Preferences& p) { return json_records::to_compact(p); }
std::string theme_json(const preferences::OverlayTheme& theme) { return json_records::to_compact(theme); }

std::string panel_sync_payload(const Shell& shell, std::uint64_t nonce) {
    // Written member by member in sorted order; the records keep their declared order inside.
    const auto snapshot = shell.session_snapshot.get();
    const auto theme = shell.theme.get();
    std::string out = "{\"nonce\":" + std::to_string(nonce);
    out += ",\"preferences\":" + preferences_json(shell.preferences.get());
    out += ",\"presentation\":true";
    out += ",\"snapshot\":" + (snapshot ? *snapshot : std::string("null"));
    out += ",\"theme\":" + (theme ? theme_json(*theme) : std::string("null"));
    out += ",\"waiting\":" + std::to_string(shell.waiting_count.load()) + "}";
    return out;
}

}  // namespace shell::panel
