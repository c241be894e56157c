// What the target-window checks compute above the display: process identity from /proc, the
// bounded wait for the front, the paste keys of terminals, and application names from desktop
// entries.
#include "platform/target_window.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace platform::target {
namespace {

std::string target_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view target_trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t target_scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Terminal emulators by WM_CLASS, compared without case: they take Ctrl+V as a control character.
constexpr std::array<std::string_view, 22> target_terminal_classes = {
    "xterm",         "uxterm",       "gnome-terminal", "gnome-terminal-server", "konsole",
    "xfce4-terminal", "terminator",  "tilix",          "kitty",                 "alacritty",
    "urxvt",         "rxvt",         "st-256color",    "st",                    "lxterminal",
    "mate-terminal", "qterminal",    "terminology",    "sakura",                "guake",
    "wezterm",       "foot",
};

struct TargetDesktopEntry {
    std::string name;
    std::string wm_class;
    std::string exec;
    bool hidden = false;
};

// The [Desktop Entry] group's unlocalised keys this lookup needs.
std::optional<TargetDesktopEntry> target_read_entry(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    TargetDesktopEntry entry;
    bool in_group = false, seen_group = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view view = target_trim(line);
        if (view.empty() || view.front() == '#') continue;
        if (view.front() == '[') {
            in_group = view == "[Desktop Entry]";
            seen_group = seen_group || in_group;
            continue;
        }
        if (!in_group) continue;
        const auto equals = view.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = target_trim(view.substr(0, equals));
        const std::string_view value = target_trim(view.substr(equals + 1));
        if (key == "Name") entry.name = value;
        else if (key == "StartupWMClass") entry.wm_class = value;
        else if (key == "Exec") entry.exec = value;
        else if (key == "Hidden") entry.hidden = value == "true";
    }
    if (!seen_group || entry.hidden) return std::nullopt;
    return entry;
}

// The file name of the program an Exec line starts (its first word, quotes removed).
std::string target_exec_program(std::string_view exec) {
    exec = target_trim(exec);
    std::string word;
    if (!exec.empty() && exec.front() == '"') {
        const auto close = exec.find('"', 1);
        word = exec.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        word = exec.substr(0, exec.find_first_of(" \t"));
    }
    return std::filesystem::path(word).filename().string();
}

struct TargetEntryFile {
    std::string id;  // the file name without ".desktop"
    TargetDesktopEntry entry;
};

std::vector<TargetEntryFile> target_entries(const std::vector<std::filesystem::path>& dirs) {
    std::vector<TargetEntryFile> found;
    for (const auto& dir : dirs) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().extension() == ".desktop") files.push_back(it->path());
        }
        // Directory order is arbitrary; a sorted walk names an application the same way every time.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            if (auto entry = target_read_entry(file)) found.push_back({file.stem().string(), std::move(*entry)});
    }
    return found;
}

std::optional<std::string> target_entry_name(const ApplicationFacts& facts,
                                             const std::vector<std::filesystem::path>& dirs) {
    const auto entries = target_entries(dirs);
    const auto named = [](const TargetEntryFile& file) { return !target_trim(file.entry.name).empty(); };
    // By WM_CLASS first: the entry's StartupWMClass, else its file name.
    for (const std::string& cls : {facts.window_class.name, facts.window_class.instance}) {
        if (cls.empty()) continue;
        const std::string wanted = target_lower(cls);
        for (const auto& file : entries)
            if (named(file) && !file.entry.wm_class.empty() && target_lower(file.entry.wm_class) == wanted)
                return file.entry.name;
        for (const auto& file : entries)
            if (named(file) && target_lower(file.id) == wanted) return file.entry.name;
    }
    const std::string program = facts.executable.filename().string();
    if (!program.empty())
        for (const auto& file : entries)
            if (named(file) && target_exec_program(file.entry.exec) == program) return file.entry.name;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> read_process_start(std::uint32_t process_id, const std::filesystem::path& proc_root) {
    if (process_id == 0) return std::nullopt;
    std::ifstream in(proc_root / std::to_string(process_id) / "stat");
    if (!in) return std::nullopt;
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold blanks and parentheses itself.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie has exited, only nobody has collected it yet.
    if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
    std::string value;
    for (int field = 4; field <= 22 && (fields >> value); ++field) {
        if (field != 22) continue;
        std::uint64_t start = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
        if (error != std::errc() || end != value.data() + value.size() || start == 0) return std::nullopt;
        return start;
    }
    return std::nullopt;
}

std::optional<Target> foreground_target(TargetWindows& windows) {
    const auto window = windows.active_window();
    if (!window) return std::nullopt;
    const auto pid = windows.window_pid(*window);
    if (!pid || *pid == 0) return std::nullopt;
    const auto start = windows.process_start(*pid);
    if (!start) return std::nullopt;
    return Target{*window, *start, *pid};
}

bool is_alive(TargetWindows& windows, const Target& target) {
    const auto pid = windows.window_pid(target.window);
    if (!pid || *pid != target.process_id) return false;
    const auto start = windows.process_start(target.process_id);
    return start && *start == target.process_start;
}

namespace {

// In front: the window manager names it active and the keyboard focus is in it. The name alone
// is not enough: a window just minimised is still named until the manager has moved the focus on.
bool target_in_front(TargetWindows& windows, WindowId window) {
    return windows.active_window() == window && windows.focus_within(window);
}

}  // namespace

bool restore_foreground(TargetWindows& windows, WindowId window) {
    using namespace std::chrono_literals;
    if (target_in_front(windows, window)) return true;
    if (!windows.activate(window)) return false;
    for (int test = 0; test < 50; ++test) {
        windows.sleep_for(10ms);
        if (target_in_front(windows, window)) {
            windows.sleep_for(50ms);
            return target_in_front(windows, window);
        }
    }
    return false;
}

PasteKeys paste_keys_for(const WindowClass& window_class, std::optional<bool> terminal_role) {
    if (terminal_role) return *terminal_role ? PasteKeys::ctrl_shift_v : PasteKeys::ctrl_v;
    for (const std::string& name : {window_class.name, window_class.instance}) {
        const std::string lower = target_lower(name);
        if (std::find(target_terminal_classes.begin(), target_terminal_classes.end(), lower) !=
            target_terminal_classes.end())
            return PasteKeys::ctrl_shift_v;
    }
    return PasteKeys::ctrl_v;
}

std::vector<std::filesystem::path> desktop_entry_dirs() {
    std::vector<std::filesystem::path> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home && *data_home == '/') dirs.emplace_back(std::filesystem::path(data_home) / "applications");
    else if (home && *home == '/') dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const auto colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        // Relative entries are ignored, as the base-directory rules ask.
        if (!dir.empty() && dir.front() == '/') dirs.emplace_back(std::filesystem::path(dir) / "applications");
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return dirs;
}

std::optional<std::string> identify(const ApplicationFacts& facts,
                                    const std::vector<std::filesystem::path>& desktop_dirs) {
    std::string name;
    if (auto entry = target_entry_name(facts, desktop_dirs)) name = std::move(*entry);
    else if (!target_trim(facts.window_class.name).empty()) name = facts.window_class.name;
    else if (!target_trim(facts.window_class.instance).empty()) name = facts.window_class.instance;
    else name = facts.executable.stem().string();
    const std::string_view trimmed = target_trim(name);
    if (trimmed.empty() || target_scalar_count(trimmed) > 80) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> identify(TargetWindows& windows, const Target& target,
                                    const std::vector<std::filesystem::path>& desktop_dirs) {
    ApplicationFacts facts;
    if (auto cls = windows.window_class(target.window)) facts.window_class = std::move(*cls);
    facts.executable = windows.process_executable(target.process_id);
    if (facts.window_class.name.empty() && facts.window_class.instance.empty() && facts.executable.empty())
        return std::nullopt;
    return identify(facts, desktop_dirs);
}

}  // namespace platform::target
