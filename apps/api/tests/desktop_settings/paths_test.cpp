#include "desktop_settings/paths.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using desktop_settings::resolve_paths;
using limits::setting::MapEnvironment;

struct Variable {
    std::string_view name;
    std::string_view value;
};

// No packaged installation and no converter on the system.
desktop_settings::Installation bare_machine() { return {std::nullopt, "/nonexistent/ffmpeg"}; }

MapEnvironment environment(const std::vector<Variable>& variables) {
    MapEnvironment env;
    for (const auto& [name, value] : variables) env.set(name, std::string(value));
    return env;
}

TEST(ResolvePaths, places_the_folders_from_the_environment) {
    struct Case {
        std::string_view what;
        std::vector<Variable> env;
        std::string_view data, state, models;
    };
    const Case cases[] = {
        {"the desktop layout puts State and Models beside Data",
         {{"TAMBLE_DATA_DIR", "/home/u/.local/share/com.velloran.sorvane/Data"}},
         "/home/u/.local/share/com.velloran.sorvane/Data", "/home/u/.local/share/com.velloran.sorvane/State",
         "/home/u/.local/share/com.velloran.sorvane/Models"},
        {"any other folder name keeps them inside", {{"TAMBLE_DATA_DIR", "/srv/api"}}, "/srv/api", "/srv/api/state",
         "/srv/api/models"},
        {"the Data rule is case-sensitive", {{"TAMBLE_DATA_DIR", "/u/data"}}, "/u/data", "/u/data/state",
         "/u/data/models"},
        {"a folder named Data at the root still has a parent", {{"TAMBLE_DATA_DIR", "/Data"}}, "/Data", "/State",
         "/Models"},
        {"without TAMBLE_DATA_DIR the XDG data home holds the root",
         {{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}}, "/x/share/com.velloran.sorvane/Data",
         "/x/share/com.velloran.sorvane/State", "/x/share/com.velloran.sorvane/Models"},
        {"without XDG_DATA_HOME it is ~/.local/share", {{"HOME", "/home/u"}},
         "/home/u/.local/share/com.velloran.sorvane/Data", "/home/u/.local/share/com.velloran.sorvane/State",
         "/home/u/.local/share/com.velloran.sorvane/Models"},
        {"an empty or relative XDG_DATA_HOME is ignored, as XDG says", {{"XDG_DATA_HOME", "share"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/com.velloran.sorvane/Data", "/home/u/.local/share/com.velloran.sorvane/State",
         "/home/u/.local/share/com.velloran.sorvane/Models"},
        {"every variable set",
         {{"TAMBLE_DATA_DIR", "/d/Data"}, {"TAMBLE_STATE_DIR", "/s"}, {"TAMBLE_MODELS_DIR", "/m"}, {"HOME", "/home/u"}},
         "/d/Data", "/s", "/m"},
    };
    for (const auto& c : cases) {
        const auto env = environment(c.env);
        const auto paths = resolve_paths(env, bare_machine());
        ASSERT_TRUE(paths) << c.what << ": " << paths.error().message;
        EXPECT_EQ(paths->data_dir, fs::path(c.data)) << c.what;
        EXPECT_EQ(paths->state_dir, fs::path(c.state)) << c.what;
        EXPECT_EQ(paths->models_dir, fs::path(c.models)) << c.what;
    }
}

TEST(ResolvePaths, refuses_empty_and_relative_path_variables) {
    struct Case {
        std::vector<Variable> env;
        std::string_view message;
    };
    const std::string_view no_data = "Set TAMBLE_DATA_DIR to a private writable data directory.";
    const Case cases[] = {
        {{}, no_data},
        {{{"HOME", ""}}, no_data},
        {{{"HOME", "home/u"}}, no_data},
        {{{"TAMBLE_DATA_DIR", ""}, {"HOME", "/home/u"}}, no_data},
        {{{"TAMBLE_DATA_DIR", "Data"}, {"HOME", "/home/u"}}, no_data},
        {{{"TAMBLE_DATA_DIR", "./Data"}}, no_data},
        {{{"TAMBLE_DATA_DIR", "/d"}, {"TAMBLE_STATE_DIR", ""}}, "Set TAMBLE_STATE_DIR to an absolute path, or leave it unset."},
        {{{"TAMBLE_DATA_DIR", "/d"}, {"TAMBLE_MODELS_DIR", "models"}},
         "Set TAMBLE_MODELS_DIR to an absolute path, or leave it unset."},
        {{{"TAMBLE_DATA_DIR", "/d"}, {"TAMBLE_RUNTIME_DIR", "rt"}},
         "Set TAMBLE_RUNTIME_DIR to an absolute path, or leave it unset."},
        {{{"TAMBLE_DATA_DIR", "/d"}, {"TAMBLE_LOCAL_STT_FFMPEG", ""}},
         "Set TAMBLE_LOCAL_STT_FFMPEG to an absolute path, or leave it unset."},
    };
    for (const auto& c : cases) {
        const auto env = environment(c.env);
        const auto paths = resolve_paths(env, bare_machine());
        ASSERT_FALSE(paths) << c.message;
        EXPECT_EQ(paths.error(), api::ApiError::make(api::ErrorCode::storage_failed, std::string(c.message), false));
    }
}

TEST(ResolvePaths, reads_the_worker_start_up_timeout) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint64_t seconds;
    };
    const Case cases[] = {
        {std::nullopt, 180}, {"0", 180},   {"-5", 180},  {"abc", 180}, {"", 180}, {"+", 180},
        {"123456789012345678901", 180},    {" 45", 180}, {"+45", 45},  {"600", 600}, {"007", 7},
    };
    for (const auto& c : cases) {
        MapEnvironment env{{"TAMBLE_DATA_DIR", "/d"}};
        if (c.value) env.set("TAMBLE_LOCAL_STT_STARTUP_SECONDS", std::string(*c.value));
        const auto paths = resolve_paths(env, bare_machine());
        ASSERT_TRUE(paths);
        EXPECT_EQ(paths->startup_timeout_seconds, c.seconds) << (c.value ? *c.value : "unset");
    }
}

TEST(ResolvePaths, is_self_hosted_unless_the_desktop_says_otherwise) {
    struct Case {
        std::optional<std::string_view> value;
        bool self_hosted;
    };
    const Case cases[] = {{std::nullopt, true}, {"1", false}, {"true", true}, {" 1", true}, {"0", true}};
    for (const auto& c : cases) {
        MapEnvironment env{{"TAMBLE_DATA_DIR", "/d"}};
        if (c.value) env.set("TAMBLE_DESKTOP_IN_PROCESS", std::string(*c.value));
        const auto paths = resolve_paths(env, bare_machine());
        ASSERT_TRUE(paths);
        EXPECT_EQ(paths->self_hosted, c.self_hosted) << (c.value ? *c.value : "unset");
    }
}

TEST(ResolvePaths, takes_runtime_and_converter_from_the_variables_unchecked) {
    MapEnvironment env{{"TAMBLE_DATA_DIR", "/d"}, {"TAMBLE_RUNTIME_DIR", "/missing/rt"},
                       {"TAMBLE_LOCAL_STT_FFMPEG", "/usr/bin/ffmpeg"}};
    const auto paths = resolve_paths(env, bare_machine());
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->runtime_dir, fs::path("/missing/rt"));
    EXPECT_EQ(paths->ffmpeg, fs::path("/usr/bin/ffmpeg"));

    const auto bare = resolve_paths(MapEnvironment{{"TAMBLE_DATA_DIR", "/d"}}, bare_machine());
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->runtime_dir, std::nullopt);
    EXPECT_EQ(bare->ffmpeg, std::nullopt);
}

TEST(ResolvePaths, finds_a_packaged_installation_two_levels_above_the_program) {
    platform::testing::ScratchDir root("sorvane-paths");
    const auto install = root.path() / "opt";
    fs::create_directories(install / "bin");
    fs::create_directories(install / "runtime" / "whisper");
    fs::create_directories(install / "runtime" / "ffmpeg");
    platform::testing::put_file(install / "runtime" / "ffmpeg" / "ffmpeg", "");
    platform::testing::put_file(install / "resources.json", "{}");
    const MapEnvironment env{{"TAMBLE_DATA_DIR", "/d"}};

    const auto packaged = resolve_paths(env, {install / "bin" / "velloran-sorvane", "/nonexistent/ffmpeg"});
    ASSERT_TRUE(packaged);
    EXPECT_FALSE(packaged->self_hosted);
    EXPECT_EQ(packaged->runtime_dir, install / "runtime" / "whisper");
    EXPECT_EQ(packaged->ffmpeg, install / "runtime" / "ffmpeg" / "ffmpeg");

    // One level up is the program's own folder: nothing packaged is found there.
    const auto beside = resolve_paths(env, {install / "velloran-sorvane", "/nonexistent/ffmpeg"});
    ASSERT_TRUE(beside);
    EXPECT_TRUE(beside->self_hosted);
    EXPECT_EQ(beside->runtime_dir, std::nullopt);

    // A packaged converter reached through a link is not taken.
    fs::remove(install / "runtime" / "ffmpeg" / "ffmpeg");
    fs::create_symlink("/usr/bin/true", install / "runtime" / "ffmpeg" / "ffmpeg");
    const auto linked = resolve_paths(env, {install / "bin" / "velloran-sorvane", "/nonexistent/ffmpeg"});
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->ffmpeg, std::nullopt);
}

TEST(ResolvePaths, falls_back_to_the_system_converter) {
    platform::testing::ScratchDir root("sorvane-paths");
    platform::testing::put_file(root / "ffmpeg", "");
    const desktop_settings::Installation machine{std::nullopt, root / "ffmpeg"};

    const auto system = resolve_paths(MapEnvironment{{"TAMBLE_DATA_DIR", "/d"}}, machine);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->ffmpeg, root / "ffmpeg");

    const auto chosen = resolve_paths(MapEnvironment{{"TAMBLE_DATA_DIR", "/d"}, {"TAMBLE_LOCAL_STT_FFMPEG", "/opt/ffmpeg"}},
                                      machine);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->ffmpeg, fs::path("/opt/ffmpeg"));
}

}  // namespace
