#include "shell/panel/payloads.h"

#include "json_records/records.h"

#include <nlohmann/json.hpp>

namespace shell::panel {

std::string preferences_json(const preferences::Preferences& p) {
    nlohmann::ordered_json out;
    out["recording"] = p.recording;
    out["cancel"] = p.cancel;
    out["toggle"] = p.toggle;
    out["paste_into"] = p.paste_into;
    out["preserve_clipboard"] = p.preserve_clipboard;
    out["private_clipboard"] = p.private_clipboard;
    out["visibility"] = p.visibility;
    out["placement"] = p.placement;
    out["position"] = p.position ? nlohmann::ordered_json::array({p.position->first, p.position->second})
                                 : nlohmann::ordered_json();
    out["scale"] = p.scale;
    out["reduced_motion"] = p.reduced_motion;
    out["completion_hold_ms"] = p.completion_hold_ms;
    out["auto_dismiss"] = p.auto_dismiss;
    out["panel_colors"] = p.panel_colors ? nlohmann::ordered_json::parse(json_records::to_compact(*p.panel_colors))
                                         : nlohmann::ordered_json();
    return out.dump();
}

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
