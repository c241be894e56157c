// import_model against a real recorder thread (on the in-memory sound system), a real speech model
// manager over a scratch data root, and the in-memory shell's file dialog.
#include "shell/models/import_model.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app_support.h"
#include "cleanup/local_text/state.h"
#include "fake_audio.h"
#include "local_stt/engine.h"
#include "local_stt/managed.h"
#include "shell/capture/recorder.h"
#include "shell/state.h"

namespace shell {
namespace {

using testing::main_page;
namespace fs = std::filesystem;

constexpr const char* import_test_model = "import-test-model";
constexpr const char* import_test_weights = "test model weights\n";
constexpr const char* import_text_model = "import-text-model";
constexpr const char* import_text_weights = "text model weights\n";

rt::Task<api::Result<desktop_settings::StateHandle>> import_given_state(desktop_settings::StateHandle state) {
    co_return state;
}

rt::Task<api::Result<desktop_settings::StateHandle>> import_failed_state() {
    co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, "Settings are unavailable.", true));
}

rt::Task<api::Result<cleanup::local_text::StateHandle>> import_given_text(cleanup::local_text::StateHandle state) {
    co_return state;
}

rt::Task<api::Result<cleanup::local_text::StateHandle>> import_failed_text() {
    co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, "Text models are unavailable.", true));
}

// A catalogue entry for `file`'s content.
local_stt::managed::ModelArtifact import_artifact(const std::string& id, const fs::path& file) {
    const auto facts = local_stt::managed::sha256_file(file);
    EXPECT_TRUE(facts);
    local_stt::managed::ModelArtifact entry;
    entry.id = id;
    entry.display_name = id;
    entry.file_name = id + ".gguf";
    entry.sha256 = facts ? facts->second : "";
    entry.bytes = facts ? facts->first : 0;
    return entry;
}

class ImportModel : public ::testing::Test, protected testing::AppFixture {
protected:
    ImportModel() {
        models::register_model_commands(app.commands);
        fake.create_window({.label = "main", .url = main_page});
        shell = register_shell();

        audio->add_source({platform::audio::Source{"mic", "Mic"},
                           platform::audio::StreamConfig{16000, 1, platform::audio::SampleFormat::s16}});
        audio->set_default("mic");
        storage::NativeStore store{root / "Data" / "native-recordings"};
        fs::create_directories(store.folder);
        recorder::RecorderOptions options;
        options.store = store;
        options.connect = platform::testing::connect_to(audio);
        options.on_exit = [this] { recorder_ended.set_value(); };
        shell->recorder = recorder::spawn(std::move(options));

        // The real catalogue and one small model whose weights the test can write.
        platform::testing::put_file(root / "weights.bin", import_test_weights);
        const auto facts = local_stt::managed::sha256_file(root / "weights.bin");
        EXPECT_TRUE(facts);
        desktop_settings::catalog::ManagedModelEntry small;
        small.id = import_test_model;
        small.display_name = "Import test model";
        small.file_name = "import-test-model.bin";
        small.sha256 = facts ? facts->second : "";
        small.bytes = facts ? facts->first : 0;
        small.startup_language = "en";

        desktop_settings::ResolvedPaths paths;
        paths.data_dir = root / "Data";
        paths.state_dir = root / "State";
        paths.models_dir = root / "Models";
        desktop_settings::StateServices services;
        services.load_engine = [small](const desktop_settings::EngineConfig& config,
                                       const std::vector<desktop_settings::catalog::ManagedModelEntry>& catalogue)
            -> api::Result<std::shared_ptr<desktop_settings::SpeechEngine>> {
            auto models = catalogue;
            models.push_back(small);
            auto manager = local_stt::managed::Manager::load(local_stt::manager_config(config), std::move(models));
            if (!manager) return base::fail(std::move(manager.error()));
            return local_stt::speech_engine(*manager);
        };
        auto state = rt::block_on(runtime, desktop_settings::init_state(std::move(paths), std::move(services)));
        EXPECT_TRUE(state) << (state ? "" : state.error().message);
        if (state) settings = *state;
        use_settings([this] { return import_given_state(settings); });

        // The local text models: a manager of their own over Models/text with one small model.
        platform::testing::put_file(root / "text-weights.gguf", import_text_weights);
        local_stt::managed::ManagerConfig text_config;
        text_config.models_dir = root / "Models" / "text";
        text_config.state_dir = root / "State" / "text-models";
        auto text_manager = local_stt::managed::Manager::load(
            std::move(text_config), {import_artifact(import_text_model, root / "text-weights.gguf")});
        EXPECT_TRUE(text_manager) << (text_manager ? "" : text_manager.error().message);
        text = std::make_shared<cleanup::local_text::LocalTextState>();
        if (text_manager) text->manager = *text_manager;
        use_text([this] { return import_given_text(text); });
    }

    ~ImportModel() override {
        shell->recorder = {};
        recorder_done.wait();
    }

    void use_settings(std::function<rt::Task<api::Result<desktop_settings::StateHandle>>()> source) {
        auto services = app.state.try_get<models::ModelServices>();
        if (!services) {
            services = std::make_shared<models::ModelServices>();
            app.state.manage(services);
        }
        services->settings_state = std::move(source);
    }
    void use_text(std::function<rt::Task<api::Result<cleanup::local_text::StateHandle>>()> source) {
        auto services = app.state.try_get<models::ModelServices>();
        if (!services) {
            services = std::make_shared<models::ModelServices>();
            app.state.manage(services);
        }
        services->text_state = std::move(source);
    }

    platform::testing::CapturedReply import(std::string_view model) {
        return invoke("main", main_page, "import_model", nlohmann::json{{"model", model}}.dump());
    }

    void start_capture() {
        auto started = recorder::request_start(shell->recorder, base::Uuid::random_v4(), "en");
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(started->active);
    }

    std::shared_ptr<local_stt::managed::Manager> manager() const { return local_stt::manager_of(*settings->engine); }

    // Nothing of the model reached the models folder: no weights, no temporary copy, no registry entry.
    void expect_nothing_imported(const std::string& model) {
        const auto* entry = manager()->catalogue_entry(model);
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(fs::exists(manager()->weights_path(*entry)));
        EXPECT_FALSE(manager()->installed_weights(model));
        if (!fs::exists(root / "Models")) return;
        for (const auto& file : fs::directory_iterator(root / "Models"))
            EXPECT_NE(file.path().extension(), ".import") << file.path();
    }

    std::shared_ptr<Shell> shell;
    std::shared_ptr<platform::testing::FakeAudio> audio = std::make_shared<platform::testing::FakeAudio>();
    std::promise<void> recorder_ended;
    std::future<void> recorder_done = recorder_ended.get_future();
    desktop_settings::StateHandle settings;
    cleanup::local_text::StateHandle text;
};

TEST_F(ImportModel, refuses_an_id_outside_the_catalogue_before_any_dialog) {
    int dialogs = 0;
    fake.file_dialog = [&](const platform::shell::FileFilter&) -> std::optional<platform::shell::FileChoice> {
        ++dialogs;
        return fs::path(root / "weights.bin");
    };
    for (const char* model : {"no-such-model", "", "Pocketsphinx-en-us", "pocketsphinx-en-us "}) {
        const auto reply = import(model);
        EXPECT_FALSE(reply.ok) << model;
        EXPECT_EQ(reply.text, "Unknown model.") << model;
    }
    EXPECT_EQ(dialogs, 0);
}

TEST_F(ImportModel, offers_only_model_weights_and_a_cancelled_dialog_answers_null) {
    const auto reply = import("pocketsphinx-en-us");
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(fake.file_requests,
              (std::vector<platform::shell::FileFilter>{{"Model weights", {"bin", "gguf"}}}));
    expect_nothing_imported("pocketsphinx-en-us");
}

TEST_F(ImportModel, refuses_while_a_capture_runs_before_opening_the_dialog) {
    start_capture();
    const auto reply = import("pocketsphinx-en-us");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Finish recording before importing model files.");
    EXPECT_TRUE(fake.file_requests.empty());
}

TEST_F(ImportModel, refuses_when_a_capture_started_while_the_dialog_was_open) {
    fake.file_dialog = [&](const platform::shell::FileFilter&) -> std::optional<platform::shell::FileChoice> {
        start_capture();
        return fs::path(root / "weights.bin");
    };
    const auto reply = import(import_test_model);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Finish recording before importing model files.");
    EXPECT_EQ(fake.file_requests.size(), 1u);
    expect_nothing_imported(import_test_model);
}

TEST_F(ImportModel, the_recorder_is_asked_first) {
    shell->recorder = {};
    recorder_done.wait();
    const auto reply = import("no-such-model");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Native recorder is unavailable.");
    EXPECT_TRUE(fake.file_requests.empty());
}

TEST_F(ImportModel, answers_model_setup_unavailable_without_the_settings_state) {
    use_settings(import_failed_state);
    const auto reply = import("pocketsphinx-en-us");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Model setup unavailable.");
    EXPECT_TRUE(fake.file_requests.empty());
}

TEST_F(ImportModel, refuses_a_choice_without_a_local_path) {
    fake.file_dialog = [](const platform::shell::FileFilter&) -> std::optional<platform::shell::FileChoice> {
        return std::string("sftp://host/models/weights.bin");
    };
    const auto reply = import(import_test_model);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Select a local weights file.");
    expect_nothing_imported(import_test_model);
}

TEST_F(ImportModel, a_file_that_is_not_the_model_gets_the_managers_mismatch_and_leaves_nothing) {
    fake.file_dialog = [&](const platform::shell::FileFilter&) -> std::optional<platform::shell::FileChoice> {
        return fs::path(root / "weights.bin");
    };
    const auto reply = import("pocketsphinx-en-us");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Imported file size or SHA-256 does not match this model.");
    expect_nothing_imported("pocketsphinx-en-us");
}

TEST_F(ImportModel, imports_a_matching_file_given_as_a_file_address) {
    fake.file_dialog = [&](const platform::shell::FileFilter&) -> std::optional<platform::shell::FileChoice> {
        return "file://" + (root / "weights.bin").string();
    };
    const auto reply = import(import_test_model);
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    const auto installed = manager()->installed_weights(import_test_model);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->origin, "import");
    const auto* entry = manager()->catalogue_entry(import_test_model);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(platform::testing::file_content(manager()->weights_path(*entry)), import_test_weights);

    // The copy is in place now: a second import is the manager's refusal.
    const auto again = import(import_test_model);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Model weights already exist. Verify or delete the managed copy first.");
}

TEST_F(ImportModel, a_text_model_is_imported_into_the_text_models) {
    fake.file_dialog = [&](const platform::shell::FileFilter&) -> std::optional<platform::shell::FileChoice> {
        return fs::path(root / "text-weights.gguf");
    };
    const auto reply = import(import_text_model);
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    const auto installed = text->manager->installed_weights(import_text_model);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->origin, "import");
    const auto* entry = text->manager->catalogue_entry(import_text_model);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(text->manager->weights_path(*entry).parent_path(), root / "Models" / "text");
    EXPECT_EQ(platform::testing::file_content(text->manager->weights_path(*entry)), import_text_weights);
    EXPECT_FALSE(manager()->installed_weights(import_text_model)) << "the speech models are untouched";
}

TEST_F(ImportModel, a_text_model_state_that_failed_to_open_answers_its_message_and_speech_models_still_import) {
    use_text(import_failed_text);
    const auto reply = import(import_text_model);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Text models are unavailable.");
    EXPECT_TRUE(fake.file_requests.empty());
    // A speech model never needs the text models' state.
    fake.file_dialog = [&](const platform::shell::FileFilter&) -> std::optional<platform::shell::FileChoice> {
        return fs::path(root / "weights.bin");
    };
    EXPECT_TRUE(import(import_test_model).ok);
}

}  // namespace
}  // namespace shell
