#include "platform/autostart.h"

#include "base/uuid.h"
#include "platform/files.h"

#include <cstdlib>
#include <system_error>

namespace platform::autostart {
namespace {

// A well-formed UTF-8 sequence without any control character (C0, DEL, C1).
bool printable_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x20 || lead == 0x7F) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        char32_t point = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates, beyond U+10FFFF, and the C1 controls.
        if ((extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000) || point > 0x10FFFF ||
            (point >= 0xD800 && point <= 0xDFFF) || (point >= 0x80 && point <= 0x9F))
            return false;
        i += extra + 1;
    }
    return true;
}

// One argument inside double quotes, as the Exec key's quoting wants it.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
}

// The general string escaping of desktop-entry values; control characters never get here.
std::string string_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool says_hidden(std::string_view content) {
    // Hidden=true in the [Desktop Entry] group hides the entry; spaces around "=" are allowed.
    bool in_entry_group = false;
    std::size_t start = 0;
    while (start <= content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_entry_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        if (key == "Hidden") return value == "true";
        if (end == content.size()) break;
    }
    return false;
}

bool plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

class XdgAutostart final : public Autostart {
public:
    explicit XdgAutostart(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    bool present(std::string_view name) override {
        const auto folder = where();
        if (!folder || !plain_entry_name(name)) return false;
        const auto path = *folder / name;
        auto status = files::lstat(path);
        if (!status || status->type != files::FileType::regular) return false;
        auto content = files::read_file(path);
        if (!content) return false;
        return !says_hidden(*content);
    }

    base::IoResult<void> install(std::string_view name, const LoginCommand& command) override {
        const auto folder = where();
        if (!folder) return base::fail(std::make_error_code(std::errc::no_such_file_or_directory));
        if (!plain_entry_name(name)) return base::fail(std::make_error_code(std::errc::invalid_argument));
        const auto entry = desktop_entry(command);
        if (!entry) return base::fail(std::make_error_code(std::errc::invalid_argument));
        if (auto made = files::mkdirs(*folder); !made) return made;

        const auto target = *folder / name;
        std::string stem(name);
        if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
        const auto temporary = *folder / (stem + "." + base::Uuid::random_v4().to_string() + ".tmp");
        if (auto placed = files::place_file(temporary, target, *entry); !placed) return placed;
        return files::fsync_dir(*folder);
    }

    base::IoResult<void> remove(std::string_view name) override {
        const auto folder = where();
        if (!folder) return {};
        if (!plain_entry_name(name)) return base::fail(std::make_error_code(std::errc::invalid_argument));
        const auto path = *folder / name;
        std::error_code error;
        if (!std::filesystem::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
            return base::fail(error);
        return {};
    }

private:
    std::optional<std::filesystem::path> where() const { return folder_ ? folder_ : autostart_folder(); }

    std::optional<std::filesystem::path> folder_;
};

}  // namespace

std::optional<std::string> exec_value(const LoginCommand& command) {
    if (!printable_utf8(command.program.native())) return std::nullopt;
    std::string line;
    append_quoted(line, command.program.native());
    for (const auto& arg : command.args) {
        if (!printable_utf8(arg)) return std::nullopt;
        line += ' ';
        append_quoted(line, arg);
    }
    return string_escaped(line);
}

std::optional<std::string> desktop_entry(const LoginCommand& command) {
    auto exec = exec_value(command);
    if (!exec) return std::nullopt;
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=Velloran Sorvane\n";
    out += "Comment=Starts Velloran Sorvane at sign-in.\n";
    out += "Exec=" + *exec + "\n";
    out += "Terminal=false\n";
    out += "NoDisplay=true\n";
    return out;
}

std::optional<std::filesystem::path> autostart_folder() {
    // Relative values are invalid by the base-directory rules and are ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / ".config" / "autostart";
}

std::unique_ptr<Autostart> xdg_autostart() { return std::make_unique<XdgAutostart>(std::nullopt); }

std::unique_ptr<Autostart> xdg_autostart_in(std::filesystem::path folder) {
    return std::make_unique<XdgAutostart>(std::move(folder));
}

}  // namespace platform::autostart
