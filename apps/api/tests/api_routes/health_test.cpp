#include "api_routes/health.h"

#include "http/test_client.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using api_routes::ManagedWorkerView;
using api_routes::ProviderId;
using api_routes::ProviderReport;
using limits::setting::MapEnvironment;

class FakeProviders final : public api_routes::ProviderStatusSource {
public:
    api::Result<std::vector<ProviderReport>> answer;
    std::optional<ManagedWorkerView> manager;

    rt::Task<api::Result<std::vector<ProviderReport>>> reports() override { co_return answer; }
    std::optional<ManagedWorkerView> managed_worker() override { return manager; }
};

std::vector<ProviderReport> registry(bool configured, bool available) {
    return {{ProviderId::openai, false, configured, available},
            {ProviderId::gemini, false, configured, available},
            {ProviderId::grok, false, configured, available},
            {ProviderId::local, true, configured, available}};
}

class StatusRoutesTest : public ::testing::Test {
protected:
    http::ClientResponse get(std::string_view target) {
        http::TestClient client(
            http::Router::build(api_routes::status_routes(providers_, env_), http::static_fallback(), {}),
            runtime_.executor());
        return client.get(target);
    }
    nlohmann::json local_entry() {
        auto answer = nlohmann::json::parse(get("/api/v1/providers").body);
        return answer.at("providers").back();
    }

    rt::Runtime runtime_{1};
    std::shared_ptr<FakeProviders> providers_ = std::make_shared<FakeProviders>();
    MapEnvironment env_;
};

TEST_F(StatusRoutesTest, health_answers_the_fixed_object_without_an_envelope) {
    auto answer = get("/api/v1/health");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"service":"kasbon-tamble-api","status":"ok","version":"0.1.0"})");
}

TEST_F(StatusRoutesTest, without_keys_every_entry_is_not_configured_and_still_lists_its_models) {
    providers_->answer = registry(false, false);
    auto answer = get("/api/v1/providers");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body,
              R"({"providers":[)"
              R"({"available":false,"configured":false,"execution_location":"cloud","id":"openai",)"
              R"("models":["gpt-transcribe","gpt-4o-transcribe","gpt-4o-mini-transcribe","whisper-1"],)"
              R"("name":"OpenAI","runtime":null,"status":"not_configured"},)"
              R"({"available":false,"configured":false,"execution_location":"cloud","id":"gemini",)"
              R"("models":["gemini-3.8-flash"],"name":"Gemini","runtime":null,"status":"not_configured"},)"
              R"({"available":false,"configured":false,"execution_location":"cloud","id":"grok",)"
              R"("models":["grok-voice-transcribe-2.0"],"name":"Grok","runtime":null,"status":"not_configured"},)"
              R"({"available":false,"configured":false,"execution_location":"self_hosted_server","id":"local",)"
              R"("models":[],"name":"Local model","runtime":null,"status":"not_configured"}]})");
}

TEST_F(StatusRoutesTest, status_tells_verified_unverified_and_not_ready_apart) {
    struct Case {
        ProviderId id;
        bool configured, available;
        std::string_view status;
    };
    const Case cases[] = {
        {ProviderId::openai, true, true, "available"},    {ProviderId::openai, true, false, "unverified"},
        {ProviderId::openrouter, true, false, "unverified"}, {ProviderId::local, true, true, "available"},
        {ProviderId::local, true, false, "not_ready"},    {ProviderId::local, false, true, "not_configured"},
    };
    for (const auto& c : cases) {
        providers_->answer = std::vector<ProviderReport>{{c.id, c.id == ProviderId::local, c.configured, c.available}};
        auto entry = nlohmann::json::parse(get("/api/v1/providers").body).at("providers").at(0);
        EXPECT_EQ(entry.at("status").get<std::string>(), c.status) << api_routes::to_text(c.id);
        EXPECT_EQ(entry.at("configured"), c.configured);
        EXPECT_EQ(entry.at("available"), c.available);
    }
    providers_->answer = std::vector<ProviderReport>{{ProviderId::openrouter, false, false, false}};
    auto entry = nlohmann::json::parse(get("/api/v1/providers").body).at("providers").at(0);
    EXPECT_EQ(entry.at("name").get<std::string>(), "OpenRouter");
    EXPECT_EQ(entry.at("models"), nlohmann::json::array());
}

TEST_F(StatusRoutesTest, an_external_local_server_shows_only_a_known_model_name) {
    providers_->answer = registry(true, true);
    providers_->manager = ManagedWorkerView{"base-en", std::make_shared<nlohmann::json>(nlohmann::json{{"state", "ready"}})};
    const std::pair<std::optional<std::string_view>, nlohmann::json> cases[] = {
        {"whisper-tiny", nlohmann::json::array({"whisper-tiny"})},
        {"whisper-large-v3-turbo", nlohmann::json::array({"whisper-large-v3-turbo"})},
        {"ivrit-turbo", nlohmann::json::array({"ivrit-turbo"})},
        {"Whisper-Tiny", nlohmann::json::array()},
        {"whisper-tiny ", nlohmann::json::array()},
        {"\xff", nlohmann::json::array()},
        {std::nullopt, nlohmann::json::array()},
    };
    for (const auto& [model, models] : cases) {
        env_ = MapEnvironment{{"TAMBLE_LOCAL_STT_URL", "http://127.0.0.1:8080"}};
        if (model) env_.set("TAMBLE_LOCAL_STT_MODEL", std::string(*model));
        auto entry = local_entry();
        EXPECT_EQ(entry.at("models"), models) << (model ? *model : "(absent)");
        EXPECT_TRUE(entry.at("runtime").is_null());
    }
}

TEST_F(StatusRoutesTest, the_managed_worker_gives_the_ready_model_and_its_state_record) {
    providers_->answer = registry(true, false);
    const struct {
        std::optional<ManagedWorkerView> manager;
        std::string_view models;
        std::string_view runtime;
    } cases[] = {
        {ManagedWorkerView{"base-en", std::make_shared<nlohmann::json>(
                                          nlohmann::json{{"state", "ready"}, {"model", "base-en"}, {"attempt", 1}})},
         R"(["base-en"])", R"({"attempt":1,"model":"base-en","state":"ready"})"},
        {ManagedWorkerView{std::nullopt, std::make_shared<nlohmann::json>(nlohmann::json{{"state", "idle"}})}, "[]",
         R"({"state":"idle"})"},
        {std::nullopt, "[]", "null"},
    };
    for (const auto& c : cases) {
        providers_->manager = c.manager;
        auto entry = local_entry();
        EXPECT_EQ(entry.at("models").dump(), c.models);
        EXPECT_EQ(entry.at("runtime").dump(), c.runtime);
    }
    // An invalid external URL value counts as absent, so the manager is used.
    providers_->manager = cases[0].manager;
    env_ = MapEnvironment{{"TAMBLE_LOCAL_STT_URL", "\xff"}};
    EXPECT_EQ(local_entry().at("models").dump(), R"(["base-en"])");
}

TEST_F(StatusRoutesTest, a_runtime_that_cannot_open_answers_its_error_envelope) {
    providers_->answer = base::fail(api::ApiError::make(
        api::ErrorCode::storage_failed, "Set TAMBLE_DATA_DIR to a private writable data directory.", false));
    auto answer = get("/api/v1/providers");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("retry-after"), "");
    EXPECT_EQ(answer.body,
              R"({"api_version":"1","error":{"code":"storage_failed","message":"Set TAMBLE_DATA_DIR to a private )"
              R"(writable data directory.","retryable":false}})");
}

}  // namespace
