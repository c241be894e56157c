// The setup page's key check against a local HTTPS server standing in for each provider.
#include "desktop_settings/cloud_check.h"

#include "fake_https_server.h"
#include "fake_key_store.h"
#include "providers/cloud/credentials.h"
#include "settings_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace settings_test;
using desktop_settings::CheckOutcome;
using fake_https::Reply;
using providers::ProviderId;

class CloudCheckTest : public SettingsTest {
protected:
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir("sorvane-cloud-check");
        std::string error;
        auto made = fake_https::make_certificates(scratch_->path(), &error);
        ASSERT_TRUE(made) << error;
        certificates_ = new fake_https::Certificates(*made);
    }
    static void TearDownTestSuite() {
        delete certificates_;
        delete scratch_;
    }

    void SetUp() override {
        ASSERT_NE(certificates_, nullptr);
        server_ = fake_https::Server::start(certificates_);
        ASSERT_TRUE(server_);
        env_.set("TAMBLE_TLS_CA_FILE", certificates_->ca_file.string());
        env_.set("TAMBLE_OPENAI_BASE_URL", server_->base_url() + "/v1");
        env_.set("TAMBLE_GEMINI_BASE_URL", server_->base_url() + "/v1beta");
        env_.set("TAMBLE_XAI_BASE_URL", server_->base_url() + "/xai/v1");
        env_.set("TAMBLE_OPENROUTER_BASE_URL", server_->base_url() + "/api/v1");
    }

    // The state with the real credential store over the scratch root and an in-memory key store.
    StateHandle keyed_state() {
        if (!state_) {
            auto built_services = services();
            built_services.credentials = [this](const fs::path& folder) {
                return std::make_shared<providers::cloud::credentials::CredentialStore>(folder, env_, keys_);
            };
            auto built = rt::block_on(runtime_, desktop_settings::init_state(paths(), std::move(built_services)));
            EXPECT_TRUE(built) << (built ? "" : built.error().message);
            if (built) state_ = *built;
        }
        return state_;
    }

public:
    void set_env(std::string_view name, std::string value) { env_.set(name, std::move(value)); }
    fs::path state_folder() const { return state_dir(); }
    std::uint16_t server_port() const { return server_->port(); }
    std::string server_base() const { return server_->base_url(); }

    void seal(std::string_view provider, std::string_view key) {
        auto blob = platform::protected_store::protect(key, keys_);
        ASSERT_TRUE(blob);
        fs::create_directories(state_dir() / "credentials");
        put_file(state_dir() / "credentials" / (std::string(provider) + ".cred"),
                 std::string(providers::cloud::credentials::file_magic) + *blob);
    }

protected:
    http::TestClient check_client(desktop_settings::cloud_check::Limits limits = {}) {
        desktop_settings::SettingsRouterState router_state;
        router_state.settings = keyed_state();
        router_state.key_verified =
            std::make_shared<const desktop_settings::KeyVerified>([](ProviderId) { return false; });
        lib::ModuleRouters modules;
        modules.settings = desktop_settings::cloud_check::router(router_state, limits);
        modules.settings.get("/api/v1/setup", [router_state](http::Request request) {
            return desktop_settings::get_setup(router_state, std::move(request));
        });
        lib::RouterServices router_services;
        router_services.env = &limits_env_;
        return http::TestClient(lib::api_router(runtime_.executor(), std::move(modules), std::move(router_services)),
                                runtime_.executor());
    }

    static inline ScratchDir* scratch_ = nullptr;
    static inline fake_https::Certificates* certificates_ = nullptr;
    std::unique_ptr<fake_https::Server> server_;
    platform::testing::FakeKeyStore keys_;
};

// The provider's entry of a setup document.
nlohmann::json cloud_entry(const std::string& body, std::string_view provider) {
    const auto document = nlohmann::json::parse(body);
    for (const auto& entry : document.at("data").at("cloud"))
        if (entry.at("provider").get<std::string>() == provider) return entry;
    return nullptr;
}

http::ClientResponse test_key(const http::TestClient& api, std::string_view provider) {
    return api.call(http::Method::post, "/api/v1/setup/cloud/" + std::string(provider) + "/test", {}, "");
}

TEST_F(CloudCheckTest, each_answer_of_the_provider_gives_its_verdict) {
    struct Case {
        Reply reply;
        std::string outcome;
    };
    const Case cases[] = {
        {Reply::json(200, R"({"data":[]})"), "accepted"},
        {Reply::with_status(204), "accepted"},
        {Reply::json(401, R"({"error":{"message":"bad key"}})"), "rejected"},
        {Reply::json(403, "{}"), "rejected"},
        {Reply::json(429, R"({"error":{"code":"rate_limit"}})"), "unreachable"},
        {Reply::json(500, "{}"), "unreachable"},
        {Reply::json(404, "{}"), "unreachable"},
        {[this] {
             Reply reply = Reply::with_status(302);
             reply.headers.push_back({"location", server_->base_url() + "/v1/models-moved"});
             return reply;
         }(),
         "unreachable"},
    };
    env_.set("OPENAI_API_KEY", "sk-check-1");
    const auto api = check_client();
    for (const auto& c : cases) {
        server_->handle("GET", "/v1/models", [reply = c.reply](const fake_https::RecordedRequest&) { return reply; });
        const auto before = server_->requests().size();
        const auto answer = test_key(api, "openai");
        ASSERT_EQ(answer.status, 200) << c.outcome << ": " << answer.body;
        const auto entry = cloud_entry(answer.body, "openai");
        EXPECT_EQ(entry.at("check").at("outcome"), c.outcome) << c.reply.status;
        EXPECT_GT(entry.at("check").at("checked_at_ms").get<std::uint64_t>(), 0u);
        // One request, never a second one after a redirect.
        ASSERT_EQ(server_->requests().size(), before + 1) << c.reply.status;
        const auto sent = server_->requests().back();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.path, "/v1/models");
        EXPECT_EQ(sent.header("authorization"), "Bearer sk-check-1");
        EXPECT_EQ(sent.count("authorization"), 1u);
        EXPECT_TRUE(sent.body.empty());
    }
}

TEST_F(CloudCheckTest, each_provider_is_asked_at_its_own_address_with_its_own_header) {
    struct Case {
        std::string provider;
        std::string variable;
        std::string path;
        std::string header;
        std::string value;
    };
    const Case cases[] = {
        {"openai", "OPENAI_API_KEY", "/v1/models", "authorization", "Bearer k-openai"},
        {"gemini", "GEMINI_API_KEY", "/v1beta/models", "x-goog-api-key", "k-gemini"},
        {"grok", "XAI_API_KEY", "/xai/v1/models", "authorization", "Bearer k-grok"},
        {"openrouter", "OPENROUTER_API_KEY", "/api/v1/key", "authorization", "Bearer k-openrouter"},
    };
    for (const auto& c : cases) {
        env_.set(c.variable, "k-" + c.provider);
        server_->handle("GET", c.path, [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    }
    const auto api = check_client();
    for (const auto& c : cases) {
        const auto answer = test_key(api, c.provider);
        ASSERT_EQ(answer.status, 200) << c.provider;
        EXPECT_EQ(cloud_entry(answer.body, c.provider).at("check").at("outcome"), "accepted") << c.provider;
        const auto sent = server_->requests().back();
        EXPECT_EQ(sent.path, c.path) << c.provider;
        EXPECT_EQ(sent.header(c.header), c.value) << c.provider;
        if (c.provider == "gemini") {
            EXPECT_FALSE(sent.header("authorization")) << "gemini takes its key once";
        }
    }
}

TEST_F(CloudCheckTest, a_provider_that_stays_silent_past_the_limit_is_unreachable) {
    env_.set("GEMINI_API_KEY", "k-silent");
    server_->handle("GET", "/v1beta/models", [](const fake_https::RecordedRequest&) { return Reply::silence(); });
    const auto api = check_client({.connect = std::chrono::milliseconds(2000), .total = std::chrono::milliseconds(400)});
    const auto answer = test_key(api, "gemini");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(cloud_entry(answer.body, "gemini").at("check").at("outcome"), "unreachable");
}

TEST_F(CloudCheckTest, unknown_names_are_refused_before_anything_is_read) {
    const auto api = check_client();
    for (const std::string name : {"OpenAI", "local", "xai", "openai2", "Gemini"}) {
        const auto answer = test_key(api, name);
        EXPECT_EQ(answer.status, 400) << name;
        EXPECT_NE(answer.body.find("Unknown cloud provider."), std::string::npos) << name;
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(keys_.calls(), 0);
}

TEST_F(CloudCheckTest, without_a_usable_key_there_is_nothing_to_check) {
    struct Case {
        std::string name;
        std::function<void(CloudCheckTest&)> arrange;
    };
    const Case cases[] = {
        {"no key anywhere", [](CloudCheckTest&) {}},
        {"a variable of spaces", [](CloudCheckTest& t) { t.set_env("OPENAI_API_KEY", "  "); }},
        {"a stored key with a non-ASCII letter", [](CloudCheckTest& t) { t.seal("openai", "sk-caf\xC3\xA9"); }},
        {"a damaged key file",
         [](CloudCheckTest& t) {
             fs::create_directories(t.state_folder() / "credentials");
             put_file(t.state_folder() / "credentials" / "openai.cred", "KTCRED1");
         }},
    };
    for (const auto& c : cases) {
        SetUp();
        state_.reset();
        env_.set("OPENAI_API_KEY", "");
        fs::remove_all(state_dir() / "credentials");
        c.arrange(*this);
        const auto api = check_client();
        const auto answer = test_key(api, "openai");
        EXPECT_EQ(answer.status, 503) << c.name;
        const auto error = nlohmann::json::parse(answer.body).at("error");
        EXPECT_EQ(error.at("code"), "provider_unavailable") << c.name;
        EXPECT_EQ(error.at("message"), "No provider key is stored, so there is nothing to check.") << c.name;
        EXPECT_EQ(error.at("retryable"), false) << c.name;
        EXPECT_TRUE(server_->requests().empty()) << c.name;
        const auto setup = api.call(http::Method::get, "/api/v1/setup", {}, "");
        EXPECT_TRUE(cloud_entry(setup.body, "openai").at("check").is_null()) << c.name;
    }
}

TEST_F(CloudCheckTest, the_environment_key_is_tested_even_beside_a_stored_one) {
    seal("openai", "sk-stored");
    env_.set("OPENAI_API_KEY", "sk-from-env");
    server_->handle("GET", "/v1/models", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    const auto answer = test_key(check_client(), "openai");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(server_->requests().back().header("authorization"), "Bearer sk-from-env");
}

TEST_F(CloudCheckTest, a_new_key_hides_the_kept_check_until_it_is_tested) {
    seal("grok", "xai-old");
    server_->handle("GET", "/xai/v1/models", [](const fake_https::RecordedRequest& r) {
        return Reply::json(r.header("authorization") == "Bearer xai-new" ? 200 : 401, "{}");
    });
    const auto api = check_client();
    auto answer = test_key(api, "grok");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(cloud_entry(answer.body, "grok").at("check").at("outcome"), "rejected");
    EXPECT_EQ(cloud_entry(answer.body, "grok").at("credential"), "protected_store");

    seal("grok", "xai-new");
    const auto setup = api.call(http::Method::get, "/api/v1/setup", {}, "");
    EXPECT_TRUE(cloud_entry(setup.body, "grok").at("check").is_null()) << "the old verdict was about another key";

    answer = test_key(api, "grok");
    EXPECT_EQ(cloud_entry(answer.body, "grok").at("check").at("outcome"), "accepted");
    EXPECT_EQ(server_->requests().back().header("authorization"), "Bearer xai-new");
}

TEST_F(CloudCheckTest, an_unusable_address_or_trust_setting_is_unreachable_without_a_request) {
    struct Case {
        std::string name;
        std::string variable;
        std::function<std::string(CloudCheckTest&)> value;
    };
    const Case cases[] = {
        {"plain http to another host", "TAMBLE_OPENAI_BASE_URL", [](CloudCheckTest&) { return std::string("http://example.com/v1"); }},
        {"user info", "TAMBLE_OPENAI_BASE_URL",
         [](CloudCheckTest& t) { return "https://user:pw@127.0.0.1:" + std::to_string(t.server_port()) + "/v1"; }},
        {"a trailing slash", "TAMBLE_OPENAI_BASE_URL", [](CloudCheckTest& t) { return t.server_base() + "/v1/"; }},
        {"a query", "TAMBLE_OPENAI_BASE_URL", [](CloudCheckTest& t) { return t.server_base() + "/v1?x=1"; }},
        {"a missing CA file", "TAMBLE_TLS_CA_FILE", [](CloudCheckTest& t) { return (t.state_folder() / "none.pem").string(); }},
        {"a relative CA file", "TAMBLE_TLS_CA_FILE", [](CloudCheckTest&) { return std::string("ca.pem"); }},
    };
    server_->handle("GET", "/v1/models", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    for (const auto& c : cases) {
        SetUp();
        state_.reset();
        env_.set("OPENAI_API_KEY", "sk-check");
        env_.set(c.variable, c.value(*this));
        const auto answer = test_key(check_client(), "openai");
        ASSERT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(cloud_entry(answer.body, "openai").at("check").at("outcome"), "unreachable") << c.name;
        EXPECT_TRUE(server_->requests().empty()) << c.name;
    }
}

}  // namespace
