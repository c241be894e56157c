// The setup page's engine controls through the in-process router: execution choice, model
// actions (download from a model host on 127.0.0.1, cancel, verify, delete) and runtime actions,
// each answered with the setup status that shows the worker reaching ready.
#include "desktop_settings/routes.h"
#include "desktop_settings/state.h"
#include "fake_model_host.h"
#include "http/test_client.h"
#include "local_stt/engine.h"
#include "local_stt/setup_routes.h"
#include "managed_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace local_stt::testing;
using namespace local_stt::managed;
using platform::testing::file_content;

class SetupRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto model = english_model();
        host = std::make_unique<FakeModelHost>(file_content(SPEECH_MODEL));
        model.source_url = host->url();
        auto c = root.config();
        cpu_runtime(*c.runtime_dir, SPEECH_WORKER);
        manager = root.load(c, {model});
        desktop_settings::ResolvedPaths paths;
        paths.data_dir = root.dir / "Data";
        paths.state_dir = c.state_dir;
        paths.models_dir = c.models_dir;
        paths.runtime_dir = c.runtime_dir;
        paths.ffmpeg = c.ffmpeg;
        paths.self_hosted = false;
        desktop_settings::StateServices services;
        services.load_engine = [m = manager](const desktop_settings::EngineConfig&, const auto&) {
            return api::Result<std::shared_ptr<desktop_settings::SpeechEngine>>(local_stt::speech_engine(m));
        };
        auto state = root.run(desktop_settings::init_state(paths, services));
        ASSERT_TRUE(state) << state.error().message;
        desktop_settings::SettingsRouterState router_state;
        router_state.settings = *state;
        router_state.key_verified = std::make_shared<const desktop_settings::KeyVerified>([](providers::ProviderId) { return false; });
        auto table = desktop_settings::router(router_state);
        table.merge(local_stt::setup::router(router_state));
        client = std::make_unique<http::TestClient>(http::Router::build(std::move(table), http::static_fallback(), {}),
                                                    root.runtime.executor());
    }

    http::ClientResponse post(std::string_view target) const { return client->call(http::Method::post, target); }
    http::ClientResponse put_execution(std::string_view body, std::string_view type = "application/json") const {
        return client->call(http::Method::put, "/api/v1/setup/execution", {{"content-type", type}}, std::string(body));
    }
    static std::string message(const http::ClientResponse& r) { return nlohmann::json::parse(r.body)["error"]["message"]; }
    nlohmann::json model_status(const http::ClientResponse& r) const {
        const auto document = nlohmann::json::parse(r.body);
        for (const auto& m : document["data"]["models"])
            if (m["id"] == "pocketsphinx-en-us") return m;
        return {};
    }
    nlohmann::json setup() const { return nlohmann::json::parse(client->get("/api/v1/setup").body)["data"]; }

    ManagedRoot root;
    std::unique_ptr<FakeModelHost> host;
    std::shared_ptr<Manager> manager;
    std::unique_ptr<http::TestClient> client;
};

TEST_F(SetupRoutes, ExecutionChoiceTakesOnlyTheThreeWords) {
    auto saved = put_execution(R"({"api_version":"1","data":"cpu"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(nlohmann::json::parse(saved.body)["data"]["runtime"]["execution"]["requested"], "cpu");
    EXPECT_EQ(file_content(root.dir / "State" / "execution.json"), R"("cpu")");
    for (auto [body, type] : {std::pair{R"({"api_version":"1","data":"GPU"})", "application/json"},
                              std::pair{R"({"api_version":"1","data":"gpu"})", "text/plain"},
                              std::pair{R"({"data":"gpu"})", "application/json"}}) {
        auto refused = put_execution(body, type);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(message(refused), "Choose automatic, cpu or gpu execution.") << body;
    }
    EXPECT_EQ(manager->preference(), ExecutionPreference::cpu);
}

TEST_F(SetupRoutes, ModelActionsCheckTheIdAndTheActionFirst) {
    struct Case {
        std::string target;
        int status;
        std::string message;
    };
    const Case cases[] = {{"/api/v1/setup/models/whisper.base/download", 400, "Unknown local model."},
                          {"/api/v1/setup/models/" + std::string(65, 'a') + "/download", 400, "Unknown local model."},
                          {"/api/v1/setup/models/" + std::string(64, 'a') + "/cancel", 400, "Unknown local model."},
                          {"/api/v1/setup/models/pocketsphinx-en-us/Download", 400, "Unknown model action."},
                          {"/api/v1/setup/runtime/Stop", 400, "Unknown runtime action."},
                          {"/api/v1/setup/runtime/restart", 400, "Unknown runtime action."}};
    for (const auto& c : cases) {
        auto answer = post(c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(message(answer), c.message) << c.target;
    }
    auto cancel = post("/api/v1/setup/models/pocketsphinx-en-us/cancel");
    EXPECT_EQ(cancel.status, 200);
    auto verify = post("/api/v1/setup/models/pocketsphinx-en-us/verify");
    ASSERT_EQ(verify.status, 200);
    EXPECT_EQ(model_status(verify)["weights"]["state"], "failed");
    EXPECT_EQ(model_status(verify)["weights"]["error"], "weights_file_missing");
}

TEST_F(SetupRoutes, DownloadVerifyDeleteAndTheWorkerReachingReady) {
    // A fresh data root has no saved settings: retry loads the default local model.
    EXPECT_EQ(post("/api/v1/setup/runtime/retry").status, 200);
    EXPECT_EQ(manager->selected_model(), "pocketsphinx-en-us");
    auto started = post("/api/v1/setup/models/pocketsphinx-en-us/download");
    ASSERT_EQ(started.status, 200) << started.body;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    nlohmann::json status = setup();
    while (std::chrono::steady_clock::now() < until &&
           !(status["runtime"]["worker"]["state"] == "ready")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = setup();
    }
    ASSERT_EQ(status["runtime"]["worker"]["state"], "ready") << status["runtime"].dump();
    EXPECT_EQ(status["runtime"]["worker"]["backend"], "cpu");
    EXPECT_EQ(status["runtime"]["execution"]["fallback_reason"], "vulkan_runtime_missing");
    for (const auto& m : status["models"])
        if (m["id"] == "pocketsphinx-en-us") {
            EXPECT_EQ(m["weights"]["state"], "installed");
            EXPECT_EQ(m["weights"]["origin"], "download");
            EXPECT_EQ(m["loaded"], true);
        }

    // stop unloads; stop again changes nothing; retry loads the saved local model again.
    EXPECT_EQ(post("/api/v1/setup/runtime/stop").status, 200);
    EXPECT_EQ(post("/api/v1/setup/runtime/stop").status, 200);
    EXPECT_EQ(manager->selected_model(), std::nullopt);
    EXPECT_EQ(post("/api/v1/setup/runtime/retry").status, 200);
    EXPECT_EQ(manager->selected_model(), "pocketsphinx-en-us");

    {
        auto inference = root.run(manager->try_read_models());
        auto busy = post("/api/v1/setup/models/pocketsphinx-en-us/delete");
        EXPECT_EQ(busy.status, 409);
        EXPECT_EQ(post("/api/v1/setup/runtime/stop").status, 409);
    }
    auto deleted = post("/api/v1/setup/models/pocketsphinx-en-us/delete");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(model_status(deleted)["weights"]["state"], "not_installed");
    EXPECT_FALSE(std::filesystem::exists(root.dir / "Models" / "pocketsphinx-en-us.tar"));
}

// An execution.json that does not read no longer takes the settings routes down: it is kept as
// execution.json.corrupt and the engine runs as if none was saved.
TEST(ExecutionFile, AnUnreadableOneIsSetAsideAndTheSetupStillAnswers) {
    struct Case {
        std::optional<std::string_view> content;  // none: no file
    };
    const Case cases[] = {{R"("GPU")"}, {"5"}, {"{"}, {""}, {std::nullopt}};
    for (const auto& c : cases) {
        const std::string label(c.content.value_or("(no file)"));
        ManagedRoot root;
        auto config = root.config();
        std::filesystem::create_directories(config.state_dir);
        const auto file = config.state_dir / "execution.json";
        if (c.content) platform::testing::put_file(file, *c.content);

        desktop_settings::ResolvedPaths paths;
        paths.data_dir = root.dir / "Data";
        paths.state_dir = config.state_dir;
        paths.models_dir = config.models_dir;
        paths.runtime_dir = config.runtime_dir;
        paths.ffmpeg = config.ffmpeg;
        desktop_settings::StateServices services;
        services.load_engine = [](const desktop_settings::EngineConfig& engine,
                                  const std::vector<desktop_settings::catalog::ManagedModelEntry>& models)
            -> api::Result<std::shared_ptr<desktop_settings::SpeechEngine>> {
            ManagerConfig managed;
            managed.models_dir = engine.models_dir;
            managed.state_dir = engine.state_dir;
            managed.runtime_dir = engine.runtime_dir;
            managed.ffmpeg = engine.ffmpeg;
            auto manager = Manager::load(managed, models);
            if (!manager) return base::fail(std::move(manager.error()));
            return local_stt::speech_engine(*manager);
        };
        auto state = root.run(desktop_settings::init_state(paths, services));
        ASSERT_TRUE(state) << label << ": " << state.error().message;
        desktop_settings::SettingsRouterState router_state;
        router_state.settings = *state;
        router_state.key_verified = std::make_shared<const desktop_settings::KeyVerified>([](providers::ProviderId) { return false; });
        http::TestClient client(http::Router::build(desktop_settings::router(router_state), http::static_fallback(), {}),
                                root.runtime.executor());

        const auto answer = client.get("/api/v1/setup");
        ASSERT_EQ(answer.status, 200) << label << ": " << answer.body;
        EXPECT_EQ(nlohmann::json::parse(answer.body)["data"]["runtime"]["execution"]["requested"], "automatic") << label;
        EXPECT_FALSE(std::filesystem::exists(file)) << label << ": nothing is written in its place";
        auto aside = file;
        aside += ".corrupt";
        if (c.content) {
            EXPECT_EQ(file_content(aside), *c.content) << label;
        } else {
            EXPECT_FALSE(std::filesystem::exists(aside)) << label;
        }
    }
}

}  // namespace
