#pragma once
// Starting the program when the user logs in: an XDG autostart entry (a `.desktop` file in
// `$XDG_CONFIG_HOME/autostart`, `~/.config/autostart` when that variable is unset or relative).
// The session starts every entry it finds there that is not hidden.
#include "base/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::autostart {

// The program's entry, and the one an older version of the program left.
inline constexpr std::string_view entry_name = "com.velloran.sorvane.desktop";
inline constexpr std::string_view legacy_entry_name = "kasbon-tamble.desktop";

// What the session runs at login.
struct LoginCommand {
    std::filesystem::path program;  // absolute
    std::vector<std::string> args;
    bool operator==(const LoginCommand&) const = default;
};

class Autostart {
public:
    virtual ~Autostart() = default;
    // The entry is in force: a regular file (not a link) that does not say `Hidden=true`. A
    // file that cannot be looked at counts as absent.
    virtual bool present(std::string_view name) = 0;
    // Writes the entry in one step (a temporary file renamed over it); the folder is created
    // when missing. EINVAL when the command cannot be written as an `Exec` line.
    virtual base::IoResult<void> install(std::string_view name, const LoginCommand& command) = 0;
    // Removes the entry; one that is not there is success.
    virtual base::IoResult<void> remove(std::string_view name) = 0;
};

// The `Exec` value of a desktop entry for the command: the program and every argument in double
// quotes, with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` doubled, then the whole
// value string-escaped (each `\` doubled). Nothing when a text holds a control character or is
// not UTF-8: such a command has no faithful entry.
std::optional<std::string> exec_value(const LoginCommand& command);

// The whole entry file; nothing when `exec_value` has none.
std::optional<std::string> desktop_entry(const LoginCommand& command);

// The entries' folder from the environment as it is now; nothing without a usable HOME.
std::optional<std::filesystem::path> autostart_folder();

// The real entries, in the folder above (looked up again on every call).
std::unique_ptr<Autostart> xdg_autostart();
// The same in a folder of the caller's.
std::unique_ptr<Autostart> xdg_autostart_in(std::filesystem::path folder);

}  // namespace platform::autostart
