#pragma once
// Where the local API works: its data, state and models folders and the packaged speech worker
// and audio converter, resolved from the `TAMBLE_*` environment the desktop start-up sets.
// Resolution reads the environment and looks at the file system; it creates nothing.
#include "api_error.h"
#include "limits/setting.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace desktop_settings {

struct ResolvedPaths {
    std::filesystem::path data_dir;
    std::filesystem::path state_dir;   // settings.json, credentials, the engine's registry
    std::filesystem::path models_dir;  // local model weights
    std::optional<std::filesystem::path> runtime_dir;  // the packaged speech worker's folder
    std::optional<std::filesystem::path> ffmpeg;       // the audio converter
    std::uint64_t startup_timeout_seconds = 180;       // how long the speech worker may take to start
    bool self_hosted = true;  // the API runs outside a packaged desktop installation

    bool operator==(const ResolvedPaths&) const = default;
};

inline constexpr std::string_view no_data_dir_message = "Set TAMBLE_DATA_DIR to a private writable data directory.";
inline constexpr std::uint64_t default_startup_timeout_seconds = 180;

// Where this program runs from and where the system keeps its own audio converter.
struct Installation {
    std::optional<std::filesystem::path> executable;  // locates a packaged installation
    std::filesystem::path system_ffmpeg = "/usr/bin/ffmpeg";  // Debian's converter, the last resort
};

// This process's installation: the running executable (/proc/self/exe, when it can be read) and
// the system converter.
Installation running_installation();

// `TAMBLE_DATA_DIR`, else `$XDG_DATA_HOME` (or `$HOME/.local/share`) joined with
// com.velloran.sorvane/Data; the state and models folders beside a folder named "Data", inside
// any other. A path variable that is set but empty or relative is refused (storage_failed, not
// retryable), never taken as the working directory; so is a data root that cannot be found.
api::Result<ResolvedPaths> resolve_paths(const limits::setting::Environment& env, const Installation& installation);
// The same from the process environment, /proc/self/exe and /usr/bin/ffmpeg.
api::Result<ResolvedPaths> resolve_paths();

// `data_dir`'s parent joined with `sibling` when the last component is exactly "Data", else
// `data_dir` joined with `child`.
std::filesystem::path default_sibling_dir(const std::filesystem::path& data_dir, std::string_view sibling,
                                          std::string_view child);

}  // namespace desktop_settings
