#pragma once
// `State/startup.log`: one line per milestone of a launch, best effort. Writing never fails
// towards the caller; a lost line never stops a launch.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace shell {

inline constexpr std::uint64_t startup_log_cap_bytes = 65'536;

// Appends "<unix ms> <text>\n" to `root`/State/startup.log, creating State when missing. A file
// longer than the cap is deleted first, so the next line starts a new file.
void append_startup_log(const std::filesystem::path& root, std::string_view text);

// As above with the time given, for tests of the line format.
void append_startup_log_at(const std::filesystem::path& root, std::string_view text, std::uint64_t unix_ms);

}  // namespace shell
