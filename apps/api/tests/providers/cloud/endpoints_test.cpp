// The cloud base addresses and the trusted CA file, as read from the environment.
#include "providers/cloud/endpoints.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

namespace providers::cloud::endpoints {
namespace {

using limits::setting::MapEnvironment;

TEST(BaseAddress, only_https_or_loopback_http_without_user_info_query_fragment_or_trailing_slash) {
    struct Case {
        std::string_view url;
        bool usable;
    };
    const Case cases[] = {
        {"https://api.openai.com/v1", true},
        {"https://generativelanguage.googleapis.com/v1beta", true},
        {"https://openrouter.ai/api/v1", true},
        {"https://api.x.ai", true},
        {"https://127.0.0.1:8443/v1", true},
        {"https://[2001:db8::1]:443/v1", true},
        {"http://127.0.0.1:9000/v1", true},
        {"http://127.8.9.10/v1", true},
        {"http://localhost:9000", true},
        {"http://[::1]:9000/v1", true},
        {"http://api.openai.com/v1", false},
        {"http://128.0.0.1/v1", false},
        {"http://127.0.0.1.example.com/v1", false},
        {"http://localhost.example.com/v1", false},
        {"https://api.openai.com/v1/", false},
        {"https://api.openai.com/", false},
        {"https://user:secret@api.openai.com/v1", false},
        {"https://user@api.openai.com/v1", false},
        {"https://api.openai.com/v1?key=1", false},
        {"https://api.openai.com/v1#top", false},
        {"https://api.openai.com/v 1", false},
        {"https://api.openai.com\\v1", false},
        {"https://api.openai.com:0/v1", false},
        {"https://api.openai.com:65536/v1", false},
        {"https://api.openai.com:/v1", false},
        {"https:///v1", false},
        {"https://", false},
        {"HTTPS://api.openai.com/v1", false},
        {"ftp://api.openai.com/v1", false},
        {"api.openai.com/v1", false},
        {"", false},
        {"https://api.openai.com/v1\n", false},
        {"https://[::1/v1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(usable_base(c.url), c.usable) << c.url;
}

TEST(EndpointReader, a_set_variable_replaces_its_default_as_it_is) {
    const desktop_settings::CloudEndpoints defaults;
    EXPECT_EQ(read(MapEnvironment{}), defaults);

    const MapEnvironment env{{"TAMBLE_OPENAI_BASE_URL", "https://127.0.0.1:1/v1"},
                             {"TAMBLE_GEMINI_BASE_URL", "https://127.0.0.1:2/v1beta"},
                             {"TAMBLE_XAI_BASE_URL", "http://example.com/v1"},
                             {"TAMBLE_OPENROUTER_BASE_URL", ""},
                             {"TAMBLE_TLS_CA_FILE", "/etc/test-ca.pem"}};
    const auto read_back = read(env);
    EXPECT_EQ(read_back.openai, "https://127.0.0.1:1/v1");
    EXPECT_EQ(read_back.gemini, "https://127.0.0.1:2/v1beta");
    // Bad values stay, so that the provider has no client instead of the public service.
    EXPECT_EQ(read_back.grok, "http://example.com/v1");
    EXPECT_EQ(read_back.openrouter, "");
    EXPECT_EQ(read_back.tls_ca_file, "/etc/test-ca.pem");
    EXPECT_EQ(connection(read_back, ProviderId::grok), std::nullopt);
    EXPECT_EQ(connection(read_back, ProviderId::openrouter), std::nullopt);
}

TEST(EndpointReader, a_provider_connects_only_with_a_usable_address_and_trust_setting) {
    platform::testing::ScratchDir scratch{"sorvane-endpoints"};
    const auto ca = scratch.path() / "ca.pem";
    platform::testing::put_file(ca, "-----BEGIN CERTIFICATE-----\n");
    struct Case {
        std::string name;
        std::optional<std::string> ca_file;
        std::optional<Connection> expected;
    };
    const std::string base = "https://127.0.0.1:4443/v1";
    const Case cases[] = {
        {"the system's certificates", std::nullopt, Connection{base, std::nullopt}},
        {"a CA file", ca.string(), Connection{base, ca.string()}},
        {"a CA file that is missing", (scratch.path() / "missing.pem").string(), std::nullopt},
        {"a CA folder", scratch.path().string(), std::nullopt},
        {"a relative CA file", "ca.pem", std::nullopt},
        {"an empty CA file setting", "", std::nullopt},
    };
    for (const auto& c : cases) {
        desktop_settings::CloudEndpoints configured;
        configured.openai = base;
        configured.tls_ca_file = c.ca_file;
        EXPECT_EQ(connection(configured, ProviderId::openai), c.expected) << c.name;
    }
    EXPECT_EQ(connection(desktop_settings::CloudEndpoints{}, ProviderId::local), std::nullopt);
}

}  // namespace
}  // namespace providers::cloud::endpoints
