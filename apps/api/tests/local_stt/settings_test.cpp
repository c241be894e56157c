#include "local_stt/client.h"
#include "local_stt/errors.h"
#include "local_stt/settings.h"
#include "support.h"
#include "vocabulary/scope.h"

#include <gtest/gtest.h>

namespace {

using limits::setting::MapEnvironment;
using local_stt::Config;

MapEnvironment base_env() {
    return MapEnvironment{{"TAMBLE_LOCAL_STT_URL", "http://127.0.0.1:9000/inference"},
                          {"TAMBLE_LOCAL_STT_MODEL", "whisper-tiny"},
                          {"TAMBLE_LOCAL_STT_MODEL_PATH", "/models/m.bin"}};
}

TEST(LocalSettings, EnvironmentReadStopsAtTheFirstUnusableValue) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::string> unset;
        bool settings;
    };
    const Case cases[] = {
        {"complete", {}, {}, true},
        {"no model path", {}, {"TAMBLE_LOCAL_STT_MODEL_PATH"}, false},
        {"no url", {}, {"TAMBLE_LOCAL_STT_URL"}, false},
        {"url not utf-8", {{"TAMBLE_LOCAL_STT_URL", "http://127.0.0.1/\xff"}}, {}, false},
        {"empty timeout", {{"TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", ""}}, {}, false},
        {"lone plus", {{"TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "+"}}, {}, false},
        {"minus", {{"TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "-5"}}, {}, false},
        {"plus sign", {{"TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "+20"}}, {}, true},
        {"bytes overflow", {{"TAMBLE_LOCAL_STT_MAX_AUDIO_BYTES", "18446744073709551616"}}, {}, false},
        {"zero timeout reads", {{"TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "0"}}, {}, true},
    };
    for (const auto& c : cases) {
        MapEnvironment env;
        for (auto name : {"TAMBLE_LOCAL_STT_URL", "TAMBLE_LOCAL_STT_MODEL", "TAMBLE_LOCAL_STT_MODEL_PATH"})
            if (std::find(c.unset.begin(), c.unset.end(), name) == c.unset.end()) env.set(name, *base_env().get(name));
        for (const auto& [k, v] : c.set) env.set(k, v);
        EXPECT_EQ(local_stt::config_from_environment(env).has_value(), c.settings) << c.name;
    }
    auto config = local_stt::config_from_environment(base_env());
    EXPECT_EQ(config->converter_path, "/usr/bin/ffmpeg");
    EXPECT_EQ(config->timeout, std::chrono::seconds(300));
    EXPECT_EQ(config->max_audio_bytes, 67'108'864u);
}

TEST(LocalSettings, ValidationRefusesAllButAPlainInferenceUrlAndAllowlistedModel) {
    struct Case {
        std::string url;
        std::string model;
        std::uint64_t bytes;
        bool ok;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9000/inference", "whisper-tiny", 1'073'741'824, true},
        {"https://speech.example/inference", "ivrit-turbo", 1, true},
        {"http://localhost/inference", "whisper-tiny", 10, true},
        {"http://127.0.0.1/inference/", "whisper-tiny", 10, false},
        {"http://127.0.0.1/inference?x=1", "whisper-tiny", 10, false},
        {"http://127.0.0.1/inference#f", "whisper-tiny", 10, false},
        {"http://user@127.0.0.1/inference", "whisper-tiny", 10, false},
        {"ftp://127.0.0.1/inference", "whisper-tiny", 10, false},
        // Plain http leaves this machine only over https.
        {"http://speech.example/inference", "whisper-tiny", 10, false},
        {"http://127.0.0.1/inference", "Whisper-Tiny", 10, false},
        {"http://127.0.0.1/inference", "parakeet-tdt-0-6b-v3", 10, false},
        {"http://127.0.0.1/inference", "whisper-tiny", 1'073'741'825, false},
        {"http://127.0.0.1/inference", "whisper-tiny", 0, false},
    };
    for (const auto& c : cases) {
        Config config{c.url, c.model, "/m", "/usr/bin/ffmpeg", std::nullopt, std::chrono::seconds(5), c.bytes};
        auto valid = local_stt::validate(config);
        EXPECT_EQ(valid.has_value(), c.ok) << c.url << " " << c.model << " " << c.bytes;
        if (!valid) {
            EXPECT_EQ(valid.error(), local_stt::refusal_message);
        }
    }
    Config relative{"http://127.0.0.1/inference", "whisper-tiny", "m.bin", "/usr/bin/ffmpeg", {}, std::chrono::seconds(5), 10};
    EXPECT_FALSE(local_stt::validate(relative));
    relative.model_path = "/m.bin";
    relative.timeout = std::chrono::seconds(0);
    EXPECT_FALSE(local_stt::validate(relative));
}

TEST(LocalSettings, ClientLimitsFallBackToDefaultsOutsideTheirRange) {
    struct Case {
        std::string timeout, bytes;
        std::int64_t expected_timeout;
        std::uint64_t expected_bytes;
    };
    const Case cases[] = {{"0", "1073741824", 300, 1'073'741'824}, {"12", "1073741825", 12, 67'108'864}, {"x", "0", 300, 67'108'864}};
    for (const auto& c : cases) {
        MapEnvironment env{{"TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", c.timeout}, {"TAMBLE_LOCAL_STT_MAX_AUDIO_BYTES", c.bytes}};
        auto limits = local_stt::client_limits(env);
        EXPECT_EQ(limits.timeout.count(), c.expected_timeout) << c.timeout;
        EXPECT_EQ(limits.max_audio_bytes, c.expected_bytes) << c.bytes;
    }
}

TEST(LocalSettings, RequestCheckAnswersWithTheFirstFailingRule) {
    auto client = *local_stt::Client::validate(local_stt::config_from_environment(base_env()), base_env());
    struct Case {
        std::string name;
        jobs::TranscriptionOptions options;
        std::optional<api::ErrorCode> code;
        bool retryable;
    };
    auto with = [](auto change) {
        auto o = local_stt::testing::local_options();
        change(o);
        return o;
    };
    const Case cases[] = {
        {"passes", local_stt::testing::local_options(), std::nullopt, false},
        {"cloud provider", with([](auto& o) { o.selection.provider = providers::ProviderId::openai; }), api::ErrorCode::invalid_request, false},
        {"other model", with([](auto& o) { o.selection.model = "ivrit-turbo"; }), api::ErrorCode::invalid_request, false},
        {"translation", with([](auto& o) { o.output_language = providers::TranslateLanguage{}; }), api::ErrorCode::unsupported_capability, false},
        {"blank hint", with([](auto& o) { o.vocabulary.hints = {"  "}; }), api::ErrorCode::invalid_request, false},
        {"ideographic-space hint", with([](auto& o) { o.vocabulary.hints = {"\u3000"}; }), api::ErrorCode::invalid_request, false},
        {"hint with a space inside", with([](auto& o) { o.vocabulary.hints = {"New York"}; }), std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = client->resolve_request(c.options);
        ASSERT_EQ(r.has_value(), !c.code) << c.name;
        if (c.code) {
            EXPECT_EQ(r.error().code, *c.code) << c.name;
            EXPECT_EQ(r.error().retryable, c.retryable) << c.name;
        }
    }
    Config ivrit{"http://127.0.0.1/inference", "ivrit-turbo", "/m", "/f", {}, std::chrono::seconds(5), 10};
    auto hebrew = local_stt::testing::local_options("ivrit-turbo");
    EXPECT_FALSE(local_stt::check_request(hebrew, ivrit, false));  // English input
    hebrew.input_language = providers::InputLanguage::he;
    EXPECT_TRUE(local_stt::check_request(hebrew, ivrit, false));
    auto managed = local_stt::check_request(local_stt::testing::local_options(), ivrit, true);
    EXPECT_EQ(managed.error().code, api::ErrorCode::provider_unavailable);
    EXPECT_TRUE(managed.error().retryable);
}

TEST(LocalProvider, UnconfiguredAndExternalClientsReportAndAdvise) {
    MapEnvironment empty;
    auto list = local_stt::Client::build(empty, std::nullopt);
    ASSERT_EQ(list.size(), 1u);
    auto status = list[0]->status();
    EXPECT_FALSE(status.configured);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.execution_location, providers::ExecutionLocation::self_hosted_server);
    EXPECT_EQ(status.provider, providers::ProviderId::local);
    EXPECT_TRUE(list[0]->ready());
    using api::ApiError;
    using api::ErrorCode;
    EXPECT_TRUE(list[0]->retry_automatically(ApiError::make(ErrorCode::provider_timeout, "", true)));
    EXPECT_TRUE(list[0]->retry_automatically(ApiError::make(ErrorCode::provider_failed, "", true)));
    EXPECT_FALSE(list[0]->retry_automatically(ApiError::make(ErrorCode::provider_unavailable, "", true)));
    EXPECT_FALSE(list[0]->retry_automatically(ApiError::make(ErrorCode::provider_timeout, "", false)));

    // A refused configuration (timeout 0) falls back to the unconfigured client.
    auto zero = base_env();
    zero.set("TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "0");
    EXPECT_FALSE(local_stt::Client::build(zero, std::nullopt)[0]->status().configured);

    // An external client advises a retry of an unavailable worker only while its files exist.
    auto env = base_env();
    env.set("TAMBLE_LOCAL_STT_MODEL_PATH", "/usr/bin/env");
    env.set("TAMBLE_LOCAL_STT_FFMPEG", "/usr/bin/env");
    auto external = local_stt::Client::build(env, std::nullopt)[0];
    EXPECT_TRUE(external->status().configured);
    EXPECT_TRUE(external->retry_automatically(ApiError::make(ErrorCode::provider_unavailable, "", true)));
    env.set("TAMBLE_LOCAL_STT_FFMPEG", "/nonexistent/ffmpeg");
    EXPECT_FALSE(local_stt::Client::build(env, std::nullopt)[0]->retry_automatically(ApiError::make(ErrorCode::provider_unavailable, "", true)));
}

TEST(LocalProvider, AvailableFor30SecondsAfterAHealthyProbe) {
    auto client = *local_stt::Client::validate(std::nullopt, MapEnvironment{});
    const auto now = std::chrono::steady_clock::now();
    client->set_last_healthy_at(now - std::chrono::seconds(29));
    EXPECT_TRUE(client->healthy_recently(now));
    client->set_last_healthy_at(now - std::chrono::seconds(30));
    EXPECT_FALSE(client->healthy_recently(now));
}

TEST(LocalProvider, RequestOptionsKeepHintsWithinTheBudgetAndCarryTheText) {
    auto client = *local_stt::Client::validate(std::nullopt, MapEnvironment{});
    auto options = local_stt::testing::local_options();
    options.vocabulary.hints = {"Velloran", "Sorvane"};
    const auto id = base::Uuid::random_v4();
    EXPECT_EQ(client->request_options(options, id, "").vocabulary.hints, (std::vector<std::string>{"Velloran", "Sorvane"}));
    EXPECT_EQ(client->request_options(options, id, "so far").vocabulary.hints.back(), "so far");
    std::string long_text;
    for (int i = 0; i < 211; ++i) long_text += "word ";
    EXPECT_EQ(client->request_options(options, id, long_text).vocabulary.hints, (std::vector<std::string>{long_text}));
}

TEST(LocalProvider, ScopedHintsKeepTheHintOfTheWindowTitleUnderATightBudget) {
    // Three hints of cost 5 each; a prompt of 205 tokens leaves room for one.
    const std::vector<std::string> hints = {"Prometheus", "Kubernetes", "Cassandras"};
    std::string prompt;
    for (int i = 0; i < 205; ++i) prompt += "aaa ";
    const auto titled = base::Uuid::random_v4();
    vocabulary::scope::ScopeEntry entry;
    entry.context_text = "Terminal";
    entry.extra_context_text = "Kubernetes notes";
    vocabulary::scope::remember(titled, entry);
    EXPECT_EQ(local_stt::scoped_hint_list(titled, hints, prompt), (std::vector<std::string>{"Kubernetes", prompt}));
    // A recording without entry keeps the user's first hint that fits.
    EXPECT_EQ(local_stt::scoped_hint_list(base::Uuid::random_v4(), hints, prompt),
              (std::vector<std::string>{"Prometheus", prompt}));
    // Without a prompt the budget is 128: all three fit and nothing is appended.
    EXPECT_EQ(local_stt::scoped_hint_list(titled, hints, ""), hints);
}

}  // namespace
