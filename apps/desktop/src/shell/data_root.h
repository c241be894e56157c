#pragma once
// Where the data root lies by default, and the carry-over of an older installation's folder.
#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace shell {

inline constexpr std::string_view identifier_folder = "com.velloran.sorvane";
inline constexpr std::string_view legacy_folder = "KasbonTamble";
inline constexpr std::string_view user_data_unavailable_message = "User data directory unavailable.";

// The outcome of carrying the older folder over, as the start-up log names it.
enum class IdentityCarryOver { Fresh, Current, Moved, InUse, Failed, Both };
std::string_view to_text(IdentityCarryOver outcome);

// The user's data folder: $XDG_DATA_HOME when it is absolute, else $HOME/.local/share.
base::Expected<std::filesystem::path, std::string> user_data_base();

// The default data root: choose_root of the user's data folder.
base::Expected<std::filesystem::path, std::string> user_data_directory();

// The identifier folder when anything stands at its name; else the legacy folder when that is a
// directory; else the identifier folder (not created here).
std::filesystem::path choose_root(const std::filesystem::path& base);

struct CarryOverSteps {
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
};
CarryOverSteps real_carry_over_steps();

// Moves the legacy folder to the identifier folder's name when only the legacy one exists and no
// running copy holds its data lease; a failing move is tried again every 250 ms until `limit` of
// waiting has passed. Never fails: the outcome says what happened.
IdentityCarryOver migrate_legacy_root(const std::filesystem::path& base, std::chrono::milliseconds limit,
                                      const CarryOverSteps& steps = real_carry_over_steps());

}  // namespace shell
