#pragma once
// The tray menu's plan: the snapshot it is built from, its rows and their JSON form. The menu page
// draws whatever rows the shell sends and sends back the id of the row the user activates; which
// rows exist, which are enabled or checked and which ids they carry is decided here alone.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocabulary {
struct Vocabulary;
}

namespace shell::tray {

// How the tray sees the dictation; the numbers are the menu snapshot's `status`.
enum class TrayStatus : std::uint8_t { starting = 0, ready = 1, opening = 2, recording = 3, transcribing = 4, failed = 5 };

struct TrayMicrophone {
    std::string label;
    std::optional<std::string> device_id;  // none: the system default device
    bool selected = false;
    bool operator==(const TrayMicrophone&) const = default;
};

// A language preset or a speech engine ("<provider>:<model>", local models under "local").
struct TrayChoice {
    std::string id;
    std::string label;
    std::string short_label;
    std::string detail;
    bool selected = false;
    bool enabled = false;
    bool operator==(const TrayChoice&) const = default;
};

struct TrayModeChoice {
    std::string id;
    std::string name;
    std::string shortcut;
    bool active = false;
    bool usable = true;
    bool operator==(const TrayModeChoice&) const = default;
};

struct TrayKeyChoice {
    std::string provider;
    std::string name;
    bool stored = false;
    bool operator==(const TrayKeyChoice&) const = default;
};

struct LastDictation {
    std::string session_id;
    std::string spoken_text;
    std::string text;
    std::uint64_t at_ms = 0;
    std::string job_id;  // the job it was read from, so that a new success is seen as new
    bool operator==(const LastDictation&) const = default;
};

struct TrayMenuState {
    std::optional<std::uint64_t> recording_since_ms;
    std::string recording_shortcut;
    std::string cancel_shortcut;
    std::vector<TrayMicrophone> microphones;
    std::vector<TrayChoice> languages;
    std::string language_note;
    std::vector<TrayChoice> engines;
    std::vector<TrayKeyChoice> api_keys;
    std::vector<TrayModeChoice> modes;
    std::optional<std::string> microphone_notice;
    std::optional<LastDictation> last_dictation;
    bool audio_saved = false;
    bool recording = false;
    bool can_cancel = false;
    bool start_stop_enabled = false;
    bool panel_enabled = false;
    bool sounds = false;
    bool duck = false;
    bool start_with_windows = false;  // launch at login
    bool microphone_busy = false;
    bool rtl = false;
    TrayStatus status = TrayStatus::starting;
    bool operator==(const TrayMenuState&) const = default;
};

enum class RowKind : std::uint8_t { action, check, toggle_switch, submenu, divider, status, heading };

// One row of the menu. An action with an empty id is a note: plain text, nothing to activate.
struct TrayRow {
    RowKind kind = RowKind::action;
    std::string id;
    std::string label;
    std::string detail;
    std::string icon;
    bool keys = false;  // detail is a key chord
    bool enabled = true;
    bool checked = false;                   // check and switch
    std::vector<TrayRow> rows;              // submenu
    std::string tone;                       // status
    std::optional<std::uint64_t> since_ms;  // status
    std::optional<std::uint64_t> at_ms;     // heading

    static TrayRow action(std::string id, std::string label);
    static TrayRow check(std::string id, std::string label, bool checked);
    static TrayRow toggle(std::string id, std::string label, bool checked);
    static TrayRow note(std::string label);
    static TrayRow divider();
    static TrayRow heading(std::string label, std::optional<std::uint64_t> at_ms);
    static TrayRow submenu(std::string label, std::string detail, std::string icon, std::vector<TrayRow> rows);
    bool operator==(const TrayRow&) const = default;
};

// The root rows of the menu for one snapshot, in order.
std::vector<TrayRow> build_menu_model(const TrayMenuState& state);
nlohmann::json encode_row(const TrayRow& row);

// The non-empty parts joined by " · ".
std::string join_nonempty(std::string_view a, std::string_view b, std::string_view c = {});
// The engines whose id starts with "local:", then the others, each in input order.
std::pair<std::vector<TrayChoice>, std::vector<TrayChoice>> partition_engines(const std::vector<TrayChoice>& engines);

// The transcript text of the last dictation as spoken, trimmed, and the text it produced: the
// replacement pass of the job's vocabulary over it, trimmed, or the spoken text when the
// vocabulary is invalid or the result is blank. Nothing for a missing or blank transcript.
std::optional<std::pair<std::string, std::string>> dictation_texts(const std::optional<std::string>& transcript,
                                                                   const vocabulary::Vocabulary& vocabulary);

// Text helpers the model and its callers share: Unicode white space trimmed at both ends, and the
// quoted one-line preview of a transcript (at most 52 characters before the ellipsis).
std::string trim_unicode_space(std::string_view text);
std::string transcript_preview(std::string_view text);

}  // namespace shell::tray
