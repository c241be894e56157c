#include "shell/tray/menu_model.h"

#include "vocabulary/processing.h"

#include <array>

namespace shell::tray {
namespace {

constexpr std::string_view menu_middle_dot_separator = " \xC2\xB7 ";
constexpr std::size_t menu_preview_characters = 52;

// One UTF-8 sequence from `i`: its scalar value and length; a broken byte counts as itself.
std::pair<char32_t, std::size_t> menu_decode_utf8(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto continuation = [&](std::size_t k) {
        return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0 && continuation(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
    if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2))
        return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    if ((b0 & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3))
        return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool menu_is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

const TrayChoice* menu_first_selected(const std::vector<TrayChoice>& choices) {
    for (const auto& choice : choices)
        if (choice.selected) return &choice;
    return nullptr;
}

std::string menu_selected_short_label(const std::vector<TrayChoice>& choices) {
    const auto* choice = menu_first_selected(choices);
    return choice ? choice->short_label : std::string();
}

std::string menu_active_mode_name(const std::vector<TrayModeChoice>& modes) {
    for (const auto& mode : modes)
        if (mode.active) return mode.name;
    return {};
}

const TrayMicrophone* menu_selected_microphone(const std::vector<TrayMicrophone>& microphones) {
    for (const auto& microphone : microphones)
        if (microphone.selected) return &microphone;
    return nullptr;
}

TrayRow menu_status_row(const TrayMenuState& state) {
    TrayRow row = TrayRow::action("open", "");
    row.kind = RowKind::status;
    const std::string engine = menu_selected_short_label(state.engines);
    const std::string language = menu_selected_short_label(state.languages);
    const std::string mode = menu_active_mode_name(state.modes);
    std::string microphone;
    if (const auto* selected = menu_selected_microphone(state.microphones))
        microphone = selected->device_id ? selected->label : std::string("Default microphone");
    switch (state.status) {
        case TrayStatus::starting:
            row.label = "Getting ready", row.tone = "starting", row.detail = "Velloran Sorvane is starting";
            break;
        case TrayStatus::ready:
            row.label = "Ready to dictate", row.tone = "ready", row.detail = join_nonempty(engine, language, mode);
            break;
        case TrayStatus::opening:
            row.label = "Opening the microphone", row.tone = "recording", row.detail = join_nonempty(microphone, mode);
            break;
        case TrayStatus::recording:
            row.label = "Recording", row.tone = "recording", row.detail = join_nonempty(microphone, mode);
            row.since_ms = state.recording_since_ms;
            break;
        case TrayStatus::transcribing:
            row.label = "Transcribing", row.tone = "working", row.detail = join_nonempty(engine, language, mode);
            break;
        case TrayStatus::failed:
            row.label = "The last dictation failed", row.tone = "failed";
            row.detail = state.audio_saved ? "Your audio is saved. Open to retry." : "Open for details.";
            break;
    }
    return row;
}

TrayRow menu_with_icon(TrayRow row, std::string icon) {
    row.icon = std::move(icon);
    return row;
}

std::vector<TrayRow> menu_microphone_rows(const TrayMenuState& state) {
    std::vector<TrayRow> rows;
    if (state.microphone_notice) rows.push_back(TrayRow::note(*state.microphone_notice));
    else if (state.microphones.empty()) rows.push_back(TrayRow::note("Reading microphones\xE2\x80\xA6"));
    for (std::size_t i = 0; i < state.microphones.size(); ++i) {
        const auto& microphone = state.microphones[i];
        if (i == 1) rows.push_back(TrayRow::divider());
        auto row = TrayRow::check("mic:" + microphone.device_id.value_or(""), microphone.label, microphone.selected);
        row.enabled = !state.microphone_busy;
        rows.push_back(std::move(row));
    }
    if (state.microphone_busy) {
        rows.push_back(TrayRow::divider());
        rows.push_back(TrayRow::note("Stop recording to change the microphone"));
    }
    rows.push_back(TrayRow::divider());
    rows.push_back(menu_with_icon(TrayRow::action("settings:microphone", "Microphone settings\xE2\x80\xA6"), "settings"));
    return rows;
}

std::vector<TrayRow> menu_language_rows(const TrayMenuState& state) {
    std::vector<TrayRow> rows;
    if (state.languages.empty()) rows.push_back(TrayRow::note("Language settings unavailable"));
    for (const auto& language : state.languages) {
        auto row = TrayRow::check("lang:" + language.id, language.label, language.selected);
        row.enabled = language.enabled;
        rows.push_back(std::move(row));
    }
    if (!state.language_note.empty()) {
        rows.push_back(TrayRow::divider());
        rows.push_back(TrayRow::note(state.language_note));
    }
    return rows;
}

std::vector<TrayRow> menu_engine_rows(const TrayMenuState& state) {
    std::vector<TrayRow> rows;
    if (state.engines.empty()) rows.push_back(TrayRow::note("Model setup unavailable"));
    const auto [local, cloud] = partition_engines(state.engines);
    const std::pair<std::string_view, const std::vector<TrayChoice>*> groups[] = {{"On this computer", &local},
                                                                                   {"Cloud", &cloud}};
    for (const auto& [heading, group] : groups) {
        if (group->empty()) continue;
        rows.push_back(TrayRow::heading(std::string(heading), std::nullopt));
        for (const auto& engine : *group) {
            auto row = TrayRow::check("model:" + engine.id, engine.label, engine.selected);
            row.detail = engine.detail;
            row.enabled = engine.enabled;
            rows.push_back(std::move(row));
        }
    }
    rows.push_back(TrayRow::divider());
    if (!state.api_keys.empty()) {
        std::vector<TrayRow> keys;
        for (const auto& key : state.api_keys)
            keys.push_back(TrayRow::action("key-set:" + key.provider, "Set " + key.name + " key\xE2\x80\xA6"));
        for (const auto& key : state.api_keys)
            if (key.stored) keys.push_back(TrayRow::action("key-clear:" + key.provider, "Remove " + key.name + " key"));
        rows.push_back(TrayRow::submenu("API keys", "", "key", std::move(keys)));
    }
    rows.push_back(menu_with_icon(TrayRow::action("settings:engine", "Speech engine settings\xE2\x80\xA6"), "settings"));
    return rows;
}

std::vector<TrayRow> menu_mode_rows(const TrayMenuState& state) {
    std::vector<TrayRow> rows;
    for (const auto& mode : state.modes) {
        auto row = TrayRow::check("mode:" + mode.id, mode.name, mode.active);
        if (mode.usable) {
            row.detail = mode.shortcut;
            row.keys = !mode.shortcut.empty();
        } else {
            row.detail = "Needs a text model";
            row.enabled = mode.active;
        }
        rows.push_back(std::move(row));
    }
    rows.push_back(TrayRow::divider());
    rows.push_back(menu_with_icon(TrayRow::action("settings:modes", "Mode settings\xE2\x80\xA6"), "settings"));
    return rows;
}

std::vector<TrayRow> menu_preference_rows(const TrayMenuState& state) {
    return {TrayRow::toggle("toggle:overlay", "Floating panel", state.panel_enabled),
            TrayRow::toggle("toggle:sounds", "Start and stop sounds", state.sounds),
            TrayRow::toggle("toggle:duck", "Quiet other audio while dictating", state.duck),
            TrayRow::toggle("toggle:startup", "Start at login", state.start_with_windows)};
}

std::vector<TrayRow> menu_settings_rows() {
    struct Section {
        std::string_view name, label, icon;
    };
    constexpr std::array<Section, 12> sections = {{
        {"engine", "Speech engine", "engine"},
        {"shortcuts", "Shortcuts & pasting", "keyboard"},
        {"microphone", "Microphone & sound", "mic"},
        {"panel", "Floating panel", "panel"},
        {"modes", "Modes", "wand"},
        {"text", "Text models", "sparkles"},
        {"keys", "API keys", "key"},
        {"general", "General", "general"},
        {"appearance", "Appearance", "palette"},
        {"account", "Account & sync", "user"},
        {"data", "Privacy & data", "shield"},
        {"about", "About & updates", "info"},
    }};
    std::vector<TrayRow> rows;
    for (const auto& section : sections)
        rows.push_back(menu_with_icon(TrayRow::action("settings:" + std::string(section.name), std::string(section.label)),
                                 std::string(section.icon)));
    rows.push_back(TrayRow::divider());
    rows.push_back(menu_with_icon(TrayRow::action("data-folder", "Open data folder"), "folder"));
    return rows;
}

}  // namespace

TrayRow TrayRow::action(std::string id, std::string label) {
    TrayRow row;
    row.id = std::move(id);
    row.label = std::move(label);
    return row;
}

TrayRow TrayRow::check(std::string id, std::string label, bool checked) {
    TrayRow row = action(std::move(id), std::move(label));
    row.kind = RowKind::check;
    row.checked = checked;
    return row;
}

TrayRow TrayRow::toggle(std::string id, std::string label, bool checked) {
    TrayRow row = check(std::move(id), std::move(label), checked);
    row.kind = RowKind::toggle_switch;
    return row;
}

TrayRow TrayRow::note(std::string label) { return action("", std::move(label)); }

TrayRow TrayRow::divider() {
    TrayRow row;
    row.kind = RowKind::divider;
    return row;
}

TrayRow TrayRow::heading(std::string label, std::optional<std::uint64_t> at_ms) {
    TrayRow row;
    row.kind = RowKind::heading;
    row.label = std::move(label);
    row.at_ms = at_ms;
    return row;
}

TrayRow TrayRow::submenu(std::string label, std::string detail, std::string icon, std::vector<TrayRow> rows) {
    TrayRow row;
    row.kind = RowKind::submenu;
    row.label = std::move(label);
    row.detail = std::move(detail);
    row.icon = std::move(icon);
    row.rows = std::move(rows);
    return row;
}

std::string join_nonempty(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    for (const auto part : {a, b, c}) {
        if (part.empty()) continue;
        if (!out.empty()) out += menu_middle_dot_separator;
        out += part;
    }
    return out;
}

std::pair<std::vector<TrayChoice>, std::vector<TrayChoice>> partition_engines(const std::vector<TrayChoice>& engines) {
    std::pair<std::vector<TrayChoice>, std::vector<TrayChoice>> out;
    for (const auto& engine : engines) (engine.id.starts_with("local:") ? out.first : out.second).push_back(engine);
    return out;
}

std::string trim_unicode_space(std::string_view text) {
    std::size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < text.size()) {
        const auto [c, length] = menu_decode_utf8(text, i);
        if (!menu_is_unicode_space(c)) {
            if (!seen) begin = i, seen = true;
            end = i + length;
        }
        i += length;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string transcript_preview(std::string_view text) {
    std::string joined;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = menu_decode_utf8(text, i);
        if (menu_is_unicode_space(c)) {
            pending_space = !joined.empty();
        } else {
            if (pending_space) joined += ' ';
            pending_space = false;
            joined.append(text.substr(i, length));
        }
        i += length;
    }
    std::size_t characters = 0, cut = joined.size();
    for (std::size_t i = 0; i < joined.size(); ++characters) {
        if (characters == menu_preview_characters) {
            cut = i;
            break;
        }
        i += menu_decode_utf8(joined, i).second;
    }
    const bool truncated = cut < joined.size();
    return "\xE2\x80\x9C" + joined.substr(0, cut) + (truncated ? "\xE2\x80\xA6" : "") + "\xE2\x80\x9D";
}

std::optional<std::pair<std::string, std::string>> dictation_texts(const std::optional<std::string>& transcript,
                                                                   const vocabulary::Vocabulary& vocabulary) {
    if (!transcript) return std::nullopt;
    std::string spoken = trim_unicode_space(*transcript);
    if (spoken.empty()) return std::nullopt;
    std::string text;
    if (const auto processed = vocabulary::processing::apply(spoken, vocabulary))
        text = trim_unicode_space(vocabulary::processing::render(*processed));
    if (text.empty()) text = spoken;
    return std::pair{std::move(spoken), std::move(text)};
}

std::vector<TrayRow> build_menu_model(const TrayMenuState& state) {
    std::vector<TrayRow> rows;
    rows.push_back(menu_status_row(state));

    auto dictate = menu_with_icon(TrayRow::action("dictate", state.recording ? "Stop and paste" : "Start dictation"),
                             state.recording ? "stop" : "mic");
    dictate.detail = state.recording_shortcut;
    dictate.keys = !dictate.detail.empty();
    dictate.enabled = state.start_stop_enabled;
    rows.push_back(std::move(dictate));
    if (state.can_cancel) {
        auto cancel = menu_with_icon(TrayRow::action("cancel", "Discard dictation"), "trash");
        cancel.detail = state.cancel_shortcut;
        cancel.keys = !cancel.detail.empty();
        rows.push_back(std::move(cancel));
    }
    rows.push_back(TrayRow::divider());

    const auto& last = state.last_dictation;
    rows.push_back(TrayRow::heading("Last dictation", last ? std::optional(last->at_ms) : std::nullopt));
    if (!last) {
        rows.push_back(TrayRow::note("Nothing dictated yet"));
    } else {
        rows.push_back(TrayRow::note(transcript_preview(last->text)));
        rows.push_back(menu_with_icon(TrayRow::action("copy-pasted", "Copy it again"), "copy"));
        if (last->text != last->spoken_text)
            rows.push_back(menu_with_icon(TrayRow::action("copy-raw", "Copy as spoken"), "quote"));
        rows.push_back(menu_with_icon(TrayRow::action("show-last", "Open in Velloran Sorvane"), "text"));
    }
    rows.push_back(TrayRow::divider());

    std::string microphone_detail = "In use";
    if (!state.microphone_busy) {
        const auto* selected = menu_selected_microphone(state.microphones);
        microphone_detail = selected ? selected->label : std::string();
    }
    rows.push_back(TrayRow::submenu("Microphone", std::move(microphone_detail), "mic", menu_microphone_rows(state)));
    rows.push_back(TrayRow::submenu("Language", menu_selected_short_label(state.languages), "globe", menu_language_rows(state)));
    rows.push_back(TrayRow::submenu("Speech model", menu_selected_short_label(state.engines), "engine", menu_engine_rows(state)));
    if (!state.modes.empty())
        rows.push_back(TrayRow::submenu("Mode", menu_active_mode_name(state.modes), "wand", menu_mode_rows(state)));
    rows.push_back(TrayRow::divider());

    auto restore = menu_with_icon(TrayRow::action("restore-panel", "Restore floating panel"), "window");
    restore.enabled = state.panel_enabled;
    rows.push_back(std::move(restore));
    rows.push_back(TrayRow::submenu("Preferences", "", "preferences", menu_preference_rows(state)));
    rows.push_back(TrayRow::submenu("Settings", "", "settings", menu_settings_rows()));
    rows.push_back(TrayRow::divider());
    rows.push_back(menu_with_icon(TrayRow::action("quit", "Quit Velloran Sorvane"), "power"));
    return rows;
}

nlohmann::json encode_row(const TrayRow& row) {
    using nlohmann::json;
    const auto optional_number = [](const std::optional<std::uint64_t>& value) {
        return value ? json(*value) : json(nullptr);
    };
    switch (row.kind) {
        case RowKind::action:
            if (row.id.empty()) return json{{"kind", "note"}, {"label", row.label}, {"detail", row.detail}};
            return json{{"kind", "action"}, {"id", row.id},       {"label", row.label},    {"detail", row.detail},
                        {"keys", row.keys},  {"icon", row.icon}, {"enabled", row.enabled}};
        case RowKind::check:
        case RowKind::toggle_switch:
            return json{{"kind", row.kind == RowKind::check ? "check" : "switch"},
                        {"id", row.id},
                        {"label", row.label},
                        {"detail", row.detail},
                        {"keys", row.keys},
                        {"icon", row.icon},
                        {"enabled", row.enabled},
                        {"checked", row.checked}};
        case RowKind::submenu: {
            json rows = json::array();
            for (const auto& child : row.rows) rows.push_back(encode_row(child));
            return json{{"kind", "submenu"},       {"label", row.label},     {"detail", row.detail},
                        {"icon", row.icon},        {"enabled", row.enabled}, {"rows", std::move(rows)}};
        }
        case RowKind::divider:
            return json{{"kind", "divider"}};
        case RowKind::status:
            return json{{"kind", "status"},     {"id", row.id},   {"label", row.label},
                        {"detail", row.detail}, {"tone", row.tone}, {"since_ms", optional_number(row.since_ms)},
                        {"enabled", row.enabled}};
        case RowKind::heading:
            return json{{"kind", "heading"}, {"label", row.label}, {"at_ms", optional_number(row.at_ms)}};
    }
    return json{{"kind", "divider"}};
}

}  // namespace shell::tray
