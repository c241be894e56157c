#pragma once
// Opening an address or a path in the user's browser, mail program or file manager: `xdg-open`
// from PATH, started without a shell with the text as its one argument.
#include "runtime/task.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The first executable `program` in an absolute PATH entry; empty and relative entries (the
// working directory) are skipped.
std::optional<std::filesystem::path> find_on_path(std::string_view program);
// This process's environment as "NAME=value" entries: openers are session programs that need the
// display, the session bus and the rest.
std::vector<std::string> session_environment();

// An opener still running after this long has become the program it opened (with no desktop
// environment detected, xdg-open runs the browser itself), so it counts as opened.
inline constexpr std::chrono::milliseconds open_url_bound{10'000};

// True when xdg-open ran and exited with 0, or still runs at the bound. False when it cannot be
// started, exits otherwise, or the text is empty or starts with "-" (it would be read as an
// option). Blocking: waits up to the bound.
bool open_url(std::string_view text, std::chrono::milliseconds bound = open_url_bound);

// The same, awaited on the blocking pool.
rt::Task<bool> open_url_task(std::string text, std::chrono::milliseconds bound = open_url_bound);

}  // namespace shell
