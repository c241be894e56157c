#pragma once
// The program's command line: optional `--hidden`, optional `--autostart`, then nothing or one of
// `--user-root DIR` and `--probe DIR`; and what a failed start does with it.
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view usage_message = "Usage: Velloran Sorvane [--user-root <absolute directory>]";
inline constexpr std::string_view relative_root_message = "User root must be absolute.";

struct LaunchFlags {
    bool hidden = false;     // the main window stays invisible
    bool autostart = false;  // started at login: shown, but without taking the focus
    bool probe = false;      // an automated check against the given data root
    bool operator==(const LaunchFlags&) const = default;
};

struct CommandLine {
    LaunchFlags flags;
    std::optional<std::filesystem::path> root;  // given by --user-root or --probe
    bool operator==(const CommandLine&) const = default;
};

// `args` without the program's own name. Fails with the usage or the relative-root sentence.
base::Expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);

// What the failure report of a start does, read again from the raw arguments.
struct FailurePlan {
    // The data root whose log gets the "failed: " line: the argument after the first --user-root
    // anywhere, taken unchanged when it is absolute; absent means the default data root.
    std::optional<std::filesystem::path> log_root;
    bool probe = false;  // first argument --probe or --dictation-probe: exit code 2, no message box
    // Where {"startup":false} goes: the probe directory, only when it is absolute.
    std::optional<std::filesystem::path> probe_dir;
    int exit_code = 0;
};

FailurePlan plan_failure_report(const std::vector<std::string>& args);

}  // namespace shell
