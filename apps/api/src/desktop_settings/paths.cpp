#include "desktop_settings/paths.h"

#include <system_error>

namespace desktop_settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view app_folder = "com.velloran.sorvane";

api::ApiError refused(std::string_view variable) {
    if (variable == "TAMBLE_DATA_DIR")
        return api::ApiError::make(api::ErrorCode::storage_failed, std::string(no_data_dir_message), false);
    return api::ApiError::make(api::ErrorCode::storage_failed,
                               "Set " + std::string(variable) + " to an absolute path, or leave it unset.", false);
}

// The variable's path when it is set. Empty and relative values would name the working directory.
api::Result<std::optional<fs::path>> path_variable(const limits::setting::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value) return std::optional<fs::path>{};
    fs::path path(*value);
    if (value->empty() || !path.is_absolute()) return base::fail(refused(name));
    return std::optional<fs::path>(std::move(path));
}

// The user's data folder as the XDG base directories define it; unset, empty and relative values of
// XDG_DATA_HOME are ignored, as the XDG base directory rules ask.
std::optional<fs::path> user_data_home(const limits::setting::Environment& env) {
    if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
    if (auto home = env.get("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share";
    return std::nullopt;
}

bool is_directory_not_link(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_regular_not_link(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Two levels above the executable, when that folder holds resources.json.
std::optional<fs::path> packaged_resources(const std::optional<fs::path>& executable) {
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    const fs::path folder = executable->parent_path();
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    const fs::path resources = folder.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || !fs::is_directory(resources, ec)) return std::nullopt;
    if (fs::status(resources / "resources.json", ec).type() != fs::file_type::regular) return std::nullopt;
    return resources;
}

std::uint64_t startup_timeout(const limits::setting::Environment& env) {
    auto value = env.get("TAMBLE_LOCAL_STT_STARTUP_SECONDS");
    if (!value) return default_startup_timeout_seconds;
    return limits::setting::parse_count(*value).value_or(default_startup_timeout_seconds);
}

}  // namespace

Installation running_installation() {
    Installation installation;
    std::error_code ec;
    auto executable = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) installation.executable = std::move(executable);
    return installation;
}

fs::path default_sibling_dir(const fs::path& data_dir, std::string_view sibling, std::string_view child) {
    if (data_dir.filename() == "Data" && data_dir.has_parent_path() && data_dir.parent_path() != data_dir)
        return data_dir.parent_path() / sibling;
    return data_dir / child;
}

api::Result<ResolvedPaths> resolve_paths(const limits::setting::Environment& env, const Installation& installation) {
    ResolvedPaths paths;

    auto data_dir = path_variable(env, "TAMBLE_DATA_DIR");
    if (!data_dir) return base::fail(std::move(data_dir.error()));
    if (*data_dir) {
        paths.data_dir = std::move(**data_dir);
    } else if (auto home = user_data_home(env)) {
        paths.data_dir = *home / app_folder / "Data";
    } else {
        return base::fail(refused("TAMBLE_DATA_DIR"));
    }

    const auto resources = packaged_resources(installation.executable);

    auto runtime_dir = path_variable(env, "TAMBLE_RUNTIME_DIR");
    if (!runtime_dir) return base::fail(std::move(runtime_dir.error()));
    if (*runtime_dir) {
        paths.runtime_dir = std::move(*runtime_dir);
    } else if (resources && is_directory_not_link(*resources / "runtime" / "whisper")) {
        paths.runtime_dir = *resources / "runtime" / "whisper";
    }

    auto ffmpeg = path_variable(env, "TAMBLE_LOCAL_STT_FFMPEG");
    if (!ffmpeg) return base::fail(std::move(ffmpeg.error()));
    if (*ffmpeg) {
        paths.ffmpeg = std::move(*ffmpeg);
    } else if (resources && is_regular_not_link(*resources / "runtime" / "ffmpeg" / "ffmpeg")) {
        paths.ffmpeg = *resources / "runtime" / "ffmpeg" / "ffmpeg";
    } else if (is_regular_not_link(installation.system_ffmpeg)) {
        paths.ffmpeg = installation.system_ffmpeg;
    }

    paths.startup_timeout_seconds = startup_timeout(env);
    // A packaged installation is never self-hosted; otherwise the desktop says so through the variable.
    paths.self_hosted = !resources && env.get("TAMBLE_DESKTOP_IN_PROCESS") != std::optional<std::string>("1");

    auto state_dir = path_variable(env, "TAMBLE_STATE_DIR");
    if (!state_dir) return base::fail(std::move(state_dir.error()));
    paths.state_dir = *state_dir ? std::move(**state_dir) : default_sibling_dir(paths.data_dir, "State", "state");

    auto models_dir = path_variable(env, "TAMBLE_MODELS_DIR");
    if (!models_dir) return base::fail(std::move(models_dir.error()));
    paths.models_dir = *models_dir ? std::move(**models_dir) : default_sibling_dir(paths.data_dir, "Models", "models");

    return paths;
}

api::Result<ResolvedPaths> resolve_paths() {
    return resolve_paths(limits::setting::process_environment(), running_installation());
}

}  // namespace desktop_settings
