#include "desktop_settings/state.h"

#include "json_records/envelope.h"
#include "language/catalog.h"
#include "settings_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <utility>

namespace {

using namespace settings_test;
using desktop_settings::Settings;

constexpr std::string_view cloud_document =
    R"({"api_version":"1","data":{"ui_language":"he","transcription":{"selection":{"provider":"openai","model":"gpt-4o-transcribe"},"input_language":"mixed","output_language":{"mode":"preserve"},"vocabulary":{"hints":[],"corrections":[],"snippets":[]},"cleanup":{"mode":"off"}}}})";

std::string local_document(std::string_view model, std::string_view input) {
    return R"({"api_version":"1","data":{"ui_language":"en","transcription":{"selection":{"provider":"local","model":")" +
           std::string(model) + R"("},"input_language":")" + std::string(input) +
           R"(","output_language":{"mode":"preserve"},"vocabulary":{"hints":[],"corrections":[],"snippets":[]},"cleanup":{"mode":"off"}}}})";
}

class SettingsLoad : public SettingsTest {};

TEST_F(SettingsLoad, sweeps_what_interrupted_writes_left_in_the_state_folder) {
    plant_settings(cloud_document);
    const std::string u = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    const auto left = {state_dir() / ("settings." + u + ".tmp"), state_dir() / ("models." + u + ".tmp")};
    for (const auto& path : left) {
        put_file(path, "partial");
        std::filesystem::last_write_time(path, an_hour_ago);
    }
    auto built = build_state();
    ASSERT_TRUE(built) << built.error().message;
    for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(file_content(settings_file()), cloud_document);
}

TEST_F(SettingsLoad, uses_a_document_only_when_it_reads_and_passes_the_language_check) {
    struct Case {
        std::string_view what;
        std::optional<std::string> document;  // none: no file
        bool used;
    };
    std::string extra_key(cloud_document);
    extra_key.insert(extra_key.find(R"("transcription")"), R"("theme":"dark",)");
    std::string version_two(cloud_document);
    version_two.replace(version_two.find(R"("1")"), 3, R"("2")");
    std::string spaced = "\n  " + std::string(cloud_document) + " \t\n";
    spaced.replace(spaced.find(R"("data":)"), 7, R"("data" :  )");

    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"a valid cloud document", std::string(cloud_document), true},
        {"white space anywhere", spaced, true},
        {"an extra key in data", extra_key, false},
        {"version 2", version_two, false},
        {"a model with no catalogue record", local_document("whisper-huge", "en"), false},
        {"ivrit-turbo with English input", local_document("ivrit-turbo", "en"), false},
        {"the platform model", local_document("pocketsphinx-en-us", "en"), true},
        {"text after the document", std::string(cloud_document) + "x", false},
        {"not JSON", "\xff\xfe", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(state_dir());
        if (c.document) plant_settings(*c.document);
        auto built = build_state();
        ASSERT_TRUE(built) << c.what << ": " << built.error().message;
        const auto& state = **built;
        EXPECT_EQ(desktop_settings::is_first_run(state), !c.used) << c.what;
        if (c.used) {
            auto expected = json_records::read_bytes<json_records::Envelope<Settings>>(*c.document);
            ASSERT_TRUE(expected);
            EXPECT_EQ(desktop_settings::current(state), expected->data) << c.what;
        } else {
            EXPECT_EQ(desktop_settings::current(state), desktop_settings::default_settings()) << c.what;
        }
        // The loader never rewrites or removes the document.
        if (c.document) {
            EXPECT_EQ(file_content(settings_file()), *c.document) << c.what;
        }
    }
}

TEST_F(SettingsLoad, defaults_to_the_platform_model_hearing_english) {
    const auto defaults = desktop_settings::default_settings();
    EXPECT_EQ(json_records::to_compact(defaults),
              R"({"ui_language":"en","transcription":{"selection":{"provider":"local","model":"pocketsphinx-en-us"},"input_language":"en","output_language":{"mode":"preserve"},"vocabulary":{"hints":[],"corrections":[],"snippets":[]},"cleanup":{"mode":"off"}}})");
    // The defaults themselves are a document the save accepts.
    EXPECT_TRUE(language::check_capabilities(defaults.transcription));
}

TEST_F(SettingsLoad, points_the_engine_at_the_loaded_local_model) {
    struct Case {
        std::string_view what;
        std::optional<std::string> document;
        std::optional<std::string> selected;
    };
    const Case cases[] = {
        {"a local document", local_document("pocketsphinx-en-us", "en"), "pocketsphinx-en-us"},
        {"a cloud document", std::string(cloud_document), std::nullopt},
        {"no document: the default model, so that a fresh installation dictates", std::nullopt, "pocketsphinx-en-us"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(state_dir());
        if (c.document) plant_settings(*c.document);
        auto& engine = use_fake_engine();
        engine.set_selection("whisper-tiny");
        auto built = build_state();
        ASSERT_TRUE(built) << c.what;
        EXPECT_EQ(engine.selection(), c.selected) << c.what;
    }
}

TEST_F(SettingsLoad, leaves_the_engine_alone_when_its_lock_is_busy) {
    plant_settings(local_document("pocketsphinx-en-us", "en"));
    auto& engine = use_fake_engine();
    engine.lock_held_elsewhere = true;
    auto built = build_state();
    ASSERT_TRUE(built);
    EXPECT_EQ(engine.selection(), std::nullopt);
    EXPECT_FALSE(desktop_settings::is_first_run(**built));
}

TEST_F(SettingsLoad, fails_when_the_state_folder_cannot_be_made) {
    put_file(state_dir(), "a file where the folder belongs");
    auto built = build_state();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), api::ApiError::make(api::ErrorCode::storage_failed,
                                                 std::string(desktop_settings::settings_unavailable_message), true));
}

TEST_F(SettingsLoad, fails_with_the_engine_error) {
    auto services = this->services();
    const auto refusal = api::ApiError::make(api::ErrorCode::storage_failed,
                                             "Model storage is unavailable; check free space and directory permissions.", true);
    services.load_engine = [refusal](const desktop_settings::EngineConfig&,
                                     const std::vector<desktop_settings::catalog::ManagedModelEntry>&) {
        return api::Result<std::shared_ptr<desktop_settings::SpeechEngine>>(base::fail(refusal));
    };
    auto built = rt::block_on(runtime_, desktop_settings::init_state(paths(), std::move(services)));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), refusal);
}

TEST_F(SettingsLoad, hands_the_engine_the_resolved_folders_and_the_managed_list) {
    env_.set("TAMBLE_RUNTIME_DIR", "/opt/rt");
    env_.set("TAMBLE_LOCAL_STT_STARTUP_SECONDS", "45");
    auto services = this->services();
    desktop_settings::EngineConfig seen;
    std::size_t models = 0;
    services.load_engine = [&](const desktop_settings::EngineConfig& config,
                               const std::vector<desktop_settings::catalog::ManagedModelEntry>& list) {
        seen = config;
        models = list.size();
        return desktop_settings::load_placeholder_engine(config, list);
    };
    auto built = rt::block_on(runtime_, desktop_settings::init_state(paths(), std::move(services)));
    ASSERT_TRUE(built);
    EXPECT_EQ(seen.models_dir, models_dir());
    EXPECT_EQ(seen.state_dir, state_dir());
    EXPECT_EQ(seen.runtime_dir, std::filesystem::path("/opt/rt"));
    EXPECT_EQ(seen.startup_timeout_seconds, 45u);
    EXPECT_EQ(models, desktop_settings::catalog::managed_models().size());
    EXPECT_EQ((*built)->settings_path, settings_file());
    EXPECT_EQ((*built)->credentials_dir, state_dir() / "credentials");
}

// The process-wide state reads the process environment, so this one test sets it.
TEST_F(SettingsLoad, shared_state_is_built_once_and_retried_after_a_failure) {
    // ctest runs each test in a process of its own; only a repeated run in one process comes here again.
    static bool ran = false;
    if (std::exchange(ran, true)) GTEST_SKIP() << "the process-wide state is built once per process";
    ::setenv("TAMBLE_DATA_DIR", data_dir().c_str(), 1);
    ::setenv("TAMBLE_DESKTOP_IN_PROCESS", "1", 1);
    put_file(state_dir(), "a file where the folder belongs");

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failed = rt::block_on(runtime_, desktop_settings::shared_state());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, desktop_settings::settings_unavailable_message);
    }
    // Routes built without a state of their own answer that error, every time.
    lib::ModuleRouters modules;
    modules.settings = desktop_settings::router({});
    lib::RouterServices router_services;
    router_services.env = &limits_env_;
    const http::TestClient api(lib::api_router(runtime_.executor(), std::move(modules), std::move(router_services)),
                               runtime_.executor());
    const std::string refused = R"({"api_version":"1","error":{"code":"storage_failed","message":")" +
                                std::string(desktop_settings::settings_unavailable_message) + R"(","retryable":true}})";
    for (int round = 0; round < 2; ++round) {
        for (const auto& answer : {api.get("/api/v1/settings"), api.get("/api/v1/setup"),
                                   put_settings(api, local_document("pocketsphinx-en-us", "en"))}) {
            EXPECT_EQ(answer.status, 503);
            EXPECT_EQ(answer.body, refused);
        }
    }

    // Once the folder can be made the next caller builds the state; callers that come together
    // share that one build.
    std::filesystem::remove(state_dir());
    std::vector<std::future<api::Result<StateHandle>>> callers;
    for (int i = 0; i < 4; ++i)
        callers.push_back(asio::co_spawn(runtime_.executor(), desktop_settings::shared_state(), asio::use_future));
    StateHandle first;
    for (auto& caller : callers) {
        auto state = caller.get();
        ASSERT_TRUE(state) << state.error().message;
        if (!first) first = *state;
        EXPECT_EQ(*state, first);
    }
    auto later = rt::block_on(runtime_, desktop_settings::shared_state());
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, first);
    EXPECT_EQ(first->paths.data_dir, data_dir());
    EXPECT_EQ(api.get("/api/v1/settings").status, 200);
}

}  // namespace
