#include "shell/preferences/preferences.h"

#include "base/uuid.h"
#include "json_records/records.h"
#include "json_records/value_tree.h"
#include "platform/files.h"
#include "shell/preferences/colour.h"
#include "shell/shortcut/shortcut_text.h"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace shell::preferences {
namespace {

namespace fs = std::filesystem;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

base::Expected<void, std::string> invalid() { return base::fail(std::string(invalid_preferences_message)); }

// The retired keys of the file's first versions: `compact` becomes `scale` and `overlay_enabled`
// becomes `visibility`, unless the newer key is there already.
void fold_retired_keys(nlohmann::json& document) {
    if (!document.is_object()) return;
    if (const auto compact = document.find("compact"); compact != document.end()) {
        const bool small = !(compact->is_boolean() && !compact->get<bool>());
        document.erase(compact);
        if (!document.contains("scale")) document["scale"] = small ? 1.0 : 1.2;
    }
    if (const auto enabled = document.find("overlay_enabled"); enabled != document.end()) {
        const bool off = enabled->is_boolean() && !enabled->get<bool>();
        document.erase(enabled);
        if (!document.contains("visibility")) document["visibility"] = off ? "off" : "recording";
    }
}

// An older file as a value tree; none when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_older_file(const fs::path& path) {
    auto bytes = platform::files::read_file(path);
    if (!bytes) return std::nullopt;
    auto tree = json_records::read_bytes<nlohmann::json>(*bytes);
    if (!tree) return std::nullopt;
    return std::move(*tree);
}

bool is_text(const nlohmann::json& object, const char* key, std::string_view expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

void apply_shortcuts_file(const nlohmann::json& file, Preferences& record) {
    if (!file.is_object()) return;
    if (const auto found = file.find("Recording"); found != file.end() && found->is_string())
        record.recording = found->get<std::string>();
    if (const auto found = file.find("Cancel"); found != file.end() && found->is_string())
        record.cancel = found->get<std::string>();
    record.toggle = is_text(file, "Mode", "Toggle");
}

void apply_overlay_file(const nlohmann::json& file, Preferences& record) {
    if (!file.is_object()) return;
    const auto enabled = file.find("Enabled");
    const bool off = enabled != file.end() && enabled->is_boolean() && !enabled->get<bool>();
    record.visibility = off ? "off" : "recording";
    record.scale = is_text(file, "Size", "Compact") ? 1.0 : 1.2;
    record.reduced_motion = is_text(file, "Motion", "Reduced");
    record.placement = is_text(file, "Placement", "TopCenter") ? "top" : "bottom";
    // A non-negative integer, whichever way the tree holds it; anything else gives 1800.
    record.completion_hold_ms = 1800;
    if (const auto hold = file.find("CompletionHoldMs"); hold != file.end()) {
        if (hold->is_number_unsigned())
            record.completion_hold_ms = hold->get<std::uint64_t>();
        else if (hold->is_number_integer() && hold->get<std::int64_t>() >= 0)
            record.completion_hold_ms = static_cast<std::uint64_t>(hold->get<std::int64_t>());
    }
    const auto dismiss = file.find("AutoDismissCompleted");
    record.auto_dismiss = dismiss != file.end() && dismiss->is_boolean() ? dismiss->get<bool>() : true;
}

// `<name>.corrupt` beside the file, or `<name>.<uuid>.corrupt` when an earlier copy has that name.
bool set_aside(const fs::path& file) {
    fs::path aside = file;
    aside += ".corrupt";
    if (auto taken = platform::files::exists(aside); !taken || *taken) {
        aside = file;
        aside += "." + base::Uuid::random_v4().to_string() + ".corrupt";
    }
    return platform::files::rename(file, aside).has_value();
}

// The stored file's record, or the reason it is unusable: the read failure (kept) or the reader's
// or the rules' refusal (`unusable` set).
base::Expected<Preferences, std::string> read_stored(const fs::path& path, bool& unusable) {
    auto bytes = platform::files::read_file(path);
    if (!bytes) return base::fail(std::string(cannot_read_preferences_message));
    unusable = true;
    auto document = json_records::read_bytes<nlohmann::json>(*bytes);
    if (!document) return base::fail(std::string(invalid_preferences_message));
    fold_retired_keys(*document);
    auto record = json_records::read_value<Preferences>(std::move(*document));
    if (!record) return base::fail(std::string(invalid_preferences_message));
    if (auto valid = record->validate(); !valid) return base::fail(std::move(valid.error()));
    unusable = false;
    return std::move(*record);
}

}  // namespace

Preferences default_preferences() { return Preferences{}; }

bool is_panel_colour(std::string_view text) {
    return text.size() == 7 && text.front() == '#' && std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

bool is_theme_colour(std::string_view text) {
    if (text.empty() || text.front() != '#') return false;
    const std::size_t digits = text.size() - 1;
    if (digits != 3 && digits != 4 && digits != 6 && digits != 8) return false;
    return std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

base::Expected<void, std::string> Preferences::validate() const {
    if (paste_into != "start" && paste_into != "stop") return invalid();
    auto recording_keys = parse_shortcut(recording);
    if (!recording_keys) return base::fail(std::move(recording_keys.error()));
    auto cancel_keys = parse_shortcut(cancel);
    if (!cancel_keys) return base::fail(std::move(cancel_keys.error()));
    std::sort(recording_keys->begin(), recording_keys->end());
    std::sort(cancel_keys->begin(), cancel_keys->end());
    if (*recording_keys == *cancel_keys) return invalid();
    if (placement != "remembered" && placement != "bottom" && placement != "top") return invalid();
    if (visibility != "recording" && visibility != "always" && visibility != "off") return invalid();
    if (!std::isfinite(scale) || scale < 0.75 || scale > 2.5) return invalid();
    if (completion_hold_ms < 300 || completion_hold_ms > 60000) return invalid();
    if (panel_colors && (!is_panel_colour(panel_colors->background) || !is_panel_colour(panel_colors->wave)))
        return invalid();
    return {};
}

fs::path preferences_path(const fs::path& root) { return root / "State" / "shell-preferences.json"; }

base::Expected<Preferences, std::string> load_preferences(const fs::path& root,
                                                          const std::function<void(std::string_view)>& log) {
    const auto path = preferences_path(root);
    std::error_code missing;
    (void)fs::symlink_status(path, missing);
    if (!missing) {
        bool unusable = false;
        auto stored = read_stored(path, unusable);
        if (stored || !unusable) return stored;
        // A record no reader or rule accepts would stop every start: it is kept aside instead.
        const bool moved = set_aside(path);
        if (log) {
            log(std::string("desktop preferences set aside as .corrupt (") + stored.error() + "); defaults apply" +
                (moved ? "" : "; the file could not be moved"));
        }
        return default_preferences();
    }

    Preferences record = default_preferences();
    if (auto file = read_older_file(root / "State" / "shortcuts.json")) apply_shortcuts_file(*file, record);
    if (auto file = read_older_file(root / "State" / "overlay.json")) apply_overlay_file(*file, record);
    if (auto valid = record.validate(); !valid) {
        // The older files stay as they are; the carried-over record is dropped for the defaults.
        if (log) log("older desktop preferences not carried over (" + valid.error() + "); defaults apply");
        return default_preferences();
    }
    return record;
}

}  // namespace shell::preferences
