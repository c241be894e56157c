#pragma once
// The life of the main thread before the webview shell's loop takes over: command line, data
// root, start-up log, the local API's environment, the packaged runtime, the router, the shell;
// and the one failure report of a start that cannot go on.
#include "base/result.h"
#include "shell/app_context.h"
#include "shell/command_line.h"
#include "shell/data_root.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view cannot_protect_message =
    "Cannot protect private storage; use an owned directory without links or junctions.";
inline constexpr std::string_view cannot_open_data_message = "Cannot open private data directory.";
inline constexpr std::string_view shell_build_failed_message = "Could not initialize the desktop shell.";

// Milliseconds of a duration, capped at the largest 32-bit value.
std::uint32_t capped_ms(std::chrono::nanoseconds duration);

std::string launch_line(const LaunchFlags& flags, std::uint32_t entry_to_protect_ms, std::uint32_t protect_ms);

struct SettledStart {
    std::filesystem::path root;
    std::filesystem::path data_dir;
    std::filesystem::path executable_folder;
    bool default_root = false;
};

// Steps 3 to 9: the data root chosen (carried over when it is the default one) and made private,
// the launch and carry-over lines, Data created, the local API's variables set, the packaged
// runtime verified. Fails with the step's sentence. `executable_folder` stands in for the running
// executable's folder when given.
base::Expected<SettledStart, std::string> settle_start(const CommandLine& line,
                                                       std::chrono::steady_clock::time_point entry,
                                                       std::optional<std::filesystem::path> executable_folder = {});

using MessageBox = std::function<void(std::string_view caption, std::string_view text)>;

// The failure report: "failed: " and the message in the start-up log the raw arguments point to,
// then {"startup":false} in probe.json and exit code 2 for a probe run, or the message box and
// exit code 0. Returns the exit code.
int report_start_failure(const std::vector<std::string>& args, std::string_view message, const MessageBox& show);

// The generated context, built on a thread of its own with an 8 MiB stack while the caller waits.
// A thread that cannot start, or a context that fails, ends the process with code 101.
AppContext create_context_on_large_stack(const pages::Table& pages);

}  // namespace shell
