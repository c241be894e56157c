// Custom text models: the id and host-tag rules, the list check, the store file (a bad one is set
// aside, never overwritten unseen), the three routes and OpenRouter's host list behind its cache.
#include "cleanup/custom.h"
#include "cleanup/provider.h"
#include "http/test_client.h"
#include "platform/files.h"
#include "text_support.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace text_test;
using api::ErrorCode;
using cleanup::custom::CustomModel;
using cleanup::custom::Reasoning;
using fake_https::RecordedRequest;
using fake_https::Reply;
namespace fs = std::filesystem;

TEST(CustomModelIds, safe_ids_follow_the_provider_rules) {
    struct Case {
        ProviderId provider;
        std::string id;
        bool safe;
    };
    const Case cases[] = {
        {ProviderId::openrouter, "openai/gpt-oss-120b", true},
        {ProviderId::openrouter, "gpt-oss-120b", false},
        {ProviderId::openrouter, "openai/", false},
        {ProviderId::openrouter, "/openai/x", false},
        {ProviderId::openrouter, "openai//x", false},
        {ProviderId::openrouter, "open ai/x", false},
        {ProviderId::openrouter, "a/../b", false},
        {ProviderId::openrouter, "~anthropic/claude-latest", true},
        {ProviderId::openai, "~anthropic/claude-latest", false},
        {ProviderId::openai, "gpt~4", false},
        {ProviderId::gemini, "gemini-2.5-pro:latest", true},
        {ProviderId::gemini, "models/gemini", false},
        {ProviderId::grok, "grok-\xC3\xA9", false},
        {ProviderId::grok, "-grok", false},
        {ProviderId::grok, std::string(128, 'a'), true},
        {ProviderId::grok, std::string(129, 'a'), false},
        {ProviderId::grok, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(custom_models::is_safe_id(c.provider, c.id), c.safe) << c.id;
}

TEST(CustomModelIds, host_tags_follow_their_rule) {
    EXPECT_TRUE(cleanup::custom::is_host_tag("deepinfra/fp8"));
    EXPECT_TRUE(cleanup::custom::is_host_tag(std::string(64, 'h')));
    EXPECT_FALSE(cleanup::custom::is_host_tag(std::string(65, 'h')));
    EXPECT_FALSE(cleanup::custom::is_host_tag(""));
    EXPECT_FALSE(cleanup::custom::is_host_tag("a b"));
    EXPECT_FALSE(cleanup::custom::is_host_tag("a..b"));
    EXPECT_FALSE(cleanup::custom::is_host_tag("a:b"));
}

CustomModel router_model(std::string id, std::vector<std::string> only = {}, std::vector<std::string> ignore = {}) {
    return CustomModel{ProviderId::openrouter, std::move(id), Reasoning::off, Reasoning::medium, std::move(only), std::move(ignore)};
}

std::vector<std::string> tags(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("host" + std::to_string(i));
    return out;
}

TEST(CustomModelList, the_first_broken_rule_is_reported) {
    std::vector<CustomModel> fifty_one;
    for (int i = 0; i < 51; ++i) fifty_one.push_back(router_model("bad id " + std::to_string(i)));
    struct Case {
        const char* name;
        std::vector<CustomModel> list;
        std::optional<std::string> message;  // none: accepted
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"fifty-one before any entry", fifty_one, "At most 50 custom text models are supported."},
        {"local", {CustomModel{ProviderId::local, "qwen", Reasoning::off, Reasoning::off, {}, {}}},
         "Local text models are downloaded in Text processing, not added by ID."},
        {"openrouter id", {router_model("no-slash")},
         "Enter the OpenRouter model ID as publisher/model, for example mistralai/mistral-medium-3-5."},
        {"other id", {CustomModel{ProviderId::gemini, "models/x", Reasoning::off, Reasoning::off, {}, {}}},
         "Enter the model ID exactly as the provider's API names it, using letters, digits, '.', '_', ':' and '-'."},
        {"built in", {router_model("x-ai/grok-4.3")}, "That model is already in Velloran Sorvane's list."},
        {"twice", {router_model("acme/m"), router_model("acme/m")}, "That custom model is already added."},
        {"case differs", {router_model("acme/m"), router_model("acme/M")}, std::nullopt},
        {"both host lists", {router_model("acme/m", tags(12), tags(9))}, "Choose the hosts to use or the hosts to avoid, not both."},
        {"hosts off openrouter", {CustomModel{ProviderId::grok, "grok-x", Reasoning::off, Reasoning::off, {"a"}, {}}},
         "Only OpenRouter models are served by several hosts."},
        {"openrouter hosts", {router_model("acme/m", {"a"})}, std::nullopt},
        {"twenty one hosts", {router_model("acme/m", tags(21))}, "Choose at most 20 hosts, named as OpenRouter's endpoint list spells them."},
        {"long tag", {router_model("acme/m", {}, {std::string(65, 't')})},
         "Choose at most 20 hosts, named as OpenRouter's endpoint list spells them."},
    };
    for (const auto& c : cases) {
        auto checked = cleanup::custom::validate_models(c.list);
        if (!c.message) {
            EXPECT_TRUE(checked) << c.name;
            continue;
        }
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().code, ErrorCode::invalid_request) << c.name;
        EXPECT_FALSE(checked.error().retryable) << c.name;
        EXPECT_EQ(checked.error().message, *c.message) << c.name;
    }
}

TEST(CustomModelList, mode_models_take_any_well_formed_cloud_id) {
    auto store = cleanup::custom::open_store(std::nullopt, "https://openrouter.ai/api/v1");
    EXPECT_TRUE(cleanup::custom::check_mode_model(*store, {ProviderId::openai, "gpt-9-preview"}));
    EXPECT_TRUE(cleanup::custom::check_mode_model(*store, {ProviderId::local, "qwen3-4b-instruct-2507-q4"}));
    auto local = cleanup::custom::check_mode_model(*store, {ProviderId::local, "llama"});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message, "Choose a supported text-processing model.");
    EXPECT_FALSE(cleanup::custom::check_mode_model(*store, {ProviderId::openai, "bad id"}));
    EXPECT_FALSE(cleanup::provider::check_text_model(*store, {ProviderId::openai, "gpt-9-preview"}));
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CustomModelFile, a_file_that_is_no_valid_list_opens_empty_and_is_set_aside) {
    platform::testing::ScratchDir dir("sorvane-custom-file");
    const std::string good = R"({"provider":"openrouter","model":"acme/m","fast":"off","balanced":"low"})";
    struct Case {
        const char* name;
        std::string content;
        std::size_t models;
        bool set_aside;
    };
    const Case cases[] = {
        {"valid", R"({"api_version":"1","data":[)" + good + "]}", 1, false},
        {"one bad entry", R"({"api_version":"1","data":[)" + good +
                              R"(,{"provider":"openrouter","model":"x","fast":"off","balanced":"loud"}]})",
         0, true},
        {"version two", R"({"api_version":"2","data":[]})", 0, true},
        {"a built-in model", R"({"api_version":"1","data":[{"provider":"grok","model":"grok-4.3","fast":"off","balanced":"low"}]})", 0,
         true},
        {"not json", "{", 0, true},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.name / "text-models.json";
        fs::create_directories(file.parent_path());
        write_all(file, c.content);
        auto store = cleanup::custom::open_store(file, "https://openrouter.ai/api/v1");
        EXPECT_EQ(store->models.size(), c.models) << c.name;
        EXPECT_EQ(fs::exists(file.string() + ".corrupt"), c.set_aside) << c.name;
        if (c.set_aside) {
            EXPECT_FALSE(fs::exists(file)) << c.name;
            EXPECT_EQ(read_all(file.string() + ".corrupt"), c.content) << c.name;
        }
    }
    // A missing file is simply empty.
    auto store = cleanup::custom::open_store(dir.path() / "none" / "text-models.json", "https://openrouter.ai/api/v1");
    EXPECT_TRUE(store->models.empty());
}

class CustomRoutesTest : public TextModelTest {
protected:
    void SetUp() override {
        TextModelTest::SetUp();
        file_ = scratch_.path() / "State" / "text-models.json";
        store_ = cleanup::custom::open_store(file_, service_->endpoints().openrouter, service_->endpoints().tls_ca_file);
        client_.emplace(http::Router::build(cleanup::custom::router(store_), http::static_fallback(), {}), runtime_.executor());
    }

    http::ClientResponse put(std::string body, std::string_view type = "application/json") {
        return client_->call(http::Method::put, "/api/v1/modes/custom-models", {{"content-type", type}}, std::move(body));
    }
    http::ClientResponse hosts(std::string model) {
        return client_->call(http::Method::post, "/api/v1/modes/custom-models/hosts", {{"content-type", "application/json"}},
                             nlohmann::json{{"api_version", "1"}, {"data", {{"model", model}}}}.dump());
    }
    static std::string message_of(const http::ClientResponse& response) {
        return nlohmann::json::parse(response.body)["error"]["message"].get<std::string>();
    }

    fs::path file_;
    std::optional<http::TestClient> client_;
};

TEST_F(CustomRoutesTest, lists_saves_and_refuses_as_the_rules_say) {
    auto empty = client_->get("/api/v1/modes/custom-models");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"api_version":"1","data":[]})");

    auto none = put(R"({"api_version":"1","data":[]})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(read_all(file_), R"({"api_version":"1","data":[]})");

    const std::string one =
        R"({"api_version":"1","data":[{"provider":"openrouter","model":"acme/m","fast":"off","balanced":"low","ignore_hosts":["a"]}]})";
    auto saved = put(one);
    EXPECT_EQ(saved.status, 200);
    const std::string stored =
        R"({"api_version":"1","data":[{"provider":"openrouter","model":"acme/m","fast":"off","balanced":"low","only_hosts":[],"ignore_hosts":["a"]}]})";
    EXPECT_EQ(saved.body, stored);
    EXPECT_EQ(read_all(file_), stored);
    EXPECT_EQ(client_->get("/api/v1/modes/custom-models").body, stored);
    EXPECT_TRUE(cleanup::custom::find_model(*store_, {ProviderId::openrouter, "acme/m"}));

    struct Refusal {
        std::string body;
        std::string type;
        std::string message;
    };
    const Refusal refusals[] = {
        {R"({"api_version":"2","data":[]})", "application/json", "Expected a version-one list of custom text models."},
        {R"({"api_version":"1","data":[]})", "text/plain", "Expected a version-one list of custom text models."},
        {R"({"api_version":"1","data":[{"provider":"openai","model":"m","fast":"off","balanced":"low","extra":1}]})",
         "application/json", "Expected a version-one list of custom text models."},
        {R"({"api_version":"1","data":[{"provider":"local","model":"m","fast":"off","balanced":"low"}]})", "application/json",
         "Local text models are downloaded in Text processing, not added by ID."},
    };
    for (const auto& r : refusals) {
        auto refused = put(r.body, r.type);
        EXPECT_EQ(refused.status, 400) << r.body;
        EXPECT_EQ(message_of(refused), r.message) << r.body;
    }
    EXPECT_EQ(read_all(file_), stored);
}

TEST_F(CustomRoutesTest, a_store_without_a_path_refuses_to_save) {
    auto pathless = cleanup::custom::open_store(std::nullopt, service_->endpoints().openrouter);
    http::TestClient client(http::Router::build(cleanup::custom::router(pathless), http::static_fallback(), {}), runtime_.executor());
    auto refused = client.call(http::Method::put, "/api/v1/modes/custom-models", {{"content-type", "application/json"}},
                               R"({"api_version":"1","data":[]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message_of(refused), "Custom text models need a writable Velloran Sorvane data directory.");
}

TEST_F(CustomRoutesTest, hosts_are_read_from_the_endpoint_list_without_a_credential_and_cached) {
    nlohmann::json endpoints = nlohmann::json::array();
    endpoints.push_back({{"tag", "bad tag"}, {"provider_name", "Skipped"}});
    endpoints.push_back({{"tag", "a..b"}});
    endpoints.push_back({{"tag", "plain"}});
    endpoints.push_back({{"tag", "named"}, {"provider_name", "Named Host"}, {"uptime_last_30m", 99}, {"quantization", "unknown"}});
    endpoints.push_back({{"tag", "quant/fp8"}, {"provider_name", 7}, {"uptime_last_30m", 97.5}, {"quantization", "fp8"}});
    for (int i = 0; i < 70; ++i) endpoints.push_back({{"tag", "h" + std::to_string(i)}});
    service_->handle("GET", "/openrouter/api/v1/models/acme/m/endpoints", [endpoints](const RecordedRequest&) {
        return Reply::json(200, nlohmann::json{{"data", {{"id", "acme/m"}, {"endpoints", endpoints}}}}.dump());
    });
    auto listed = hosts("acme/m");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto data = nlohmann::json::parse(listed.body)["data"];
    ASSERT_EQ(data.size(), 64u);
    EXPECT_EQ(data[0].dump(), R"({"name":"plain","quantization":null,"tag":"plain","uptime":null})");
    EXPECT_EQ(data[1].dump(), R"({"name":"Named Host","quantization":null,"tag":"named","uptime":99.0})");
    EXPECT_EQ(data[2].dump(), R"({"name":"quant/fp8","quantization":"fp8","tag":"quant/fp8","uptime":97.5})");
    EXPECT_EQ(data[63]["tag"], "h60");
    // The member order of the answer as written.
    EXPECT_NE(listed.body.find(R"({"tag":"plain","name":"plain","uptime":null,"quantization":null})"), std::string::npos);

    ASSERT_EQ(service_->requests().size(), 1u);
    const auto sent = service_->requests().front();
    EXPECT_EQ(sent.count("authorization"), 0u);
    EXPECT_EQ(hosts("acme/m").body, listed.body);
    EXPECT_EQ(service_->requests().size(), 1u);

    // Ten minutes later the list is fetched again.
    {
        std::lock_guard lock(store_->host_cache_lock);
        store_->host_cache["acme/m"].fetched -= std::chrono::seconds(600);
    }
    EXPECT_EQ(hosts("acme/m").status, 200);
    EXPECT_EQ(service_->requests().size(), 2u);
}

TEST_F(CustomRoutesTest, host_list_failures_answer_provider_unavailable_and_are_not_cached) {
    auto refused = hosts("no-slash");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message_of(refused), "Hosts are listed for OpenRouter model IDs.");
    EXPECT_TRUE(service_->requests().empty());

    store_->host_limit = std::chrono::milliseconds(300);
    int status = 404;
    service_->handle("GET", "/openrouter/api/v1/models/acme/m/endpoints", [&status](const RecordedRequest&) {
        if (status == 0) return Reply::silence();
        if (status == 1) return Reply::json(200, R"({"data":{"endpoints":{}}})");
        return Reply::json(status, "{}");
    });
    for (const int failing : {404, 500, 0, 1}) {
        status = failing;
        auto failed = hosts("acme/m");
        EXPECT_EQ(failed.status, 503) << failing;
        EXPECT_EQ(message_of(failed), cleanup::custom::hosts_unavailable_message) << failing;
    }
    status = 200;
    service_->handle("GET", "/openrouter/api/v1/models/acme/m/endpoints",
                     [](const RecordedRequest&) { return Reply::json(200, R"({"data":{"endpoints":[]}})"); });
    auto empty = hosts("acme/m");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"api_version":"1","data":[]})");
    EXPECT_EQ(service_->requests().size(), 5u);
}

}  // namespace
