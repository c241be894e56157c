#include "fake_worker.h"
#include "local_stt/errors.h"
#include "local_stt/inference.h"
#include "local_stt/mixed.h"
#include "support.h"
#include "vocabulary/scope.h"

#include <gtest/gtest.h>

namespace {

using namespace local_stt::testing;
using local_stt::ProbeOutcome;

class Inference : public ::testing::Test {
protected:
    Inference() {
        client = *local_stt::Client::validate(std::nullopt, limits::setting::MapEnvironment{});
        endpoint = local_stt::Config{worker.url(), "whisper-tiny", "/usr/bin/env", "/usr/bin/env", std::nullopt, std::chrono::seconds(10), 1 << 20};
    }
    api::Result<std::string> send(std::string audio = local_stt::mixed::wav_window(tone(64'000))) {
        return run(runtime, local_stt::infer(std::nullopt, std::move(audio), *client, endpoint, local_options(), base::Uuid::random_v4(), false));
    }
    ProbeOutcome probe() { return run(runtime, local_stt::probe_health_bounded(*client, endpoint)); }

    FakeWorker worker;
    rt::Runtime runtime{2};
    std::shared_ptr<local_stt::Client> client;
    local_stt::Config endpoint;
};

TEST(DecodingParameters, FollowTheWindowLengthAndModel) {
    struct Case {
        std::uint64_t length;
        std::string model;
        std::uint32_t ctx;
        bool no_timestamps;
    };
    const Case cases[] = {{47'999, "whisper-tiny", 768, true}, {48'000, "whisper-tiny", 512, true}, {304'080, "whisper-tiny", 512, true},
                          {304'081, "whisper-tiny", 768, true}, {480'080, "whisper-tiny", 768, true}, {480'081, "whisper-tiny", 0, false},
                          {100'000, "ivrit-turbo", 768, true},  {480'081, "ivrit-turbo", 0, true}};
    for (const auto& c : cases)
        EXPECT_EQ(local_stt::decoding_parameters(c.length, c.model), (local_stt::DecodingParameters{c.ctx, c.no_timestamps})) << c.length;
}

TEST_F(Inference, StatusesMapToTheirErrors) {
    struct Case {
        int status;
        std::string body;
        api::ErrorCode code;
        bool retryable;
    };
    const std::string limit_body = "{\"text\":\"" + std::string(local_stt::inference_body_limit - 11, 'a') + "\"}";
    const Case cases[] = {
        {503, "{}", api::ErrorCode::provider_unavailable, true},
        {502, "{}", api::ErrorCode::provider_failed, true},
        {404, "{}", api::ErrorCode::provider_failed, false},
        {200, limit_body + " ", api::ErrorCode::invalid_provider_response, true},  // 1 MiB + 1
        {200, "{\"text\":\"a\",\"language\":\"en\"}", api::ErrorCode::invalid_provider_response, true},
        {200, "{\"text\":\"a\"} x", api::ErrorCode::invalid_provider_response, true},
    };
    for (const auto& c : cases) {
        worker.answer(c.status, c.body);
        auto text = send();
        ASSERT_FALSE(text) << c.status;
        EXPECT_EQ(text.error().code, c.code) << c.status << " " << c.body.size();
        EXPECT_EQ(text.error().retryable, c.retryable) << c.status;
    }
    worker.answer(200, limit_body);  // exactly the limit
    auto accepted = send();
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->size(), local_stt::inference_body_limit - 11);
}

TEST_F(Inference, WrongOrMissingInstanceHeaderFailsBeforeTheStatusCounts) {
    endpoint.identity = local_stt::WorkerIdentity::generate();
    for (std::string instance : {std::string(), std::string(64, 'f')}) {
        worker.answer(200, "{\"text\":\"hello\"}", instance);
        auto text = send();
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().code, api::ErrorCode::provider_unavailable);
        EXPECT_EQ(text.error().message, local_stt::identity_message);
    }
    worker.answer(500, "{}", endpoint.identity->instance_id);
    EXPECT_EQ(send().error().code, api::ErrorCode::provider_failed);
    worker.answer(200, "{\"text\":\"hello\"}", endpoint.identity->instance_id);
    EXPECT_EQ(send().value(), "hello");
    const auto request = worker.requests().back();
    EXPECT_NE(request.find("Authorization: Bearer " + endpoint.identity->capability), std::string::npos);
}

TEST_F(Inference, FormCarriesEveryFieldAndNoSpeechNeverLeaves) {
    worker.answer(200, "{\"text\":\" hi\"}");
    EXPECT_EQ(send().value(), " hi");
    const auto request = worker.requests().back();
    for (std::string field : {"name=\"file\"; filename=\"recording.wav\"", "name=\"language\"\r\n\r\nen", "name=\"response_format\"\r\n\r\njson",
                              "name=\"prompt\"\r\n\r\n\r\n", "name=\"audio_ctx\"\r\n\r\n512", "name=\"best_of\"\r\n\r\n2"})
        EXPECT_NE(request.find(field), std::string::npos) << field;
    EXPECT_EQ(request.find("tamble_preview"), std::string::npos);  // no warm probe yet
    const std::size_t before = worker.requests().size();
    EXPECT_EQ(send(local_stt::mixed::wav_window(silence(64'000))).value(), "");
    EXPECT_EQ(worker.requests().size(), before);
}

TEST_F(Inference, UnderATightBudgetThePromptKeepsTheHintOfTheWindowTitle) {
    worker.answer(200, "{\"text\":\" hi\"}");
    auto options = local_options();
    options.vocabulary.hints = {"Prometheus", "Kubernetes", "Cassandras"};
    const auto id = base::Uuid::random_v4();
    vocabulary::scope::ScopeEntry entry;
    entry.extra_context_text = "Kubernetes notes";
    vocabulary::scope::remember(id, entry);
    std::string carried;  // 205 tokens: room for one hint of cost 5
    for (int i = 0; i < 205; ++i) carried += "aaa ";
    const auto request_options = client->request_options(options, id, carried);
    auto sent = run(runtime, local_stt::infer(std::nullopt, local_stt::mixed::wav_window(tone(64'000)), *client, endpoint,
                                              request_options, id, false));
    ASSERT_TRUE(sent) << sent.error().message;
    const auto request = worker.requests().back();
    EXPECT_NE(request.find("name=\"prompt\"\r\n\r\nKubernetes, aaa aaa"), std::string::npos) << request.substr(0, 2000);
    EXPECT_EQ(request.find("Prometheus"), std::string::npos);
    EXPECT_EQ(request.find("Cassandras"), std::string::npos);
}

TEST_F(Inference, VerboseAnswersDropATrailingSignOff) {
    const std::string long_window = local_stt::mixed::wav_window(tone(600'000));  // 18.75 s
    worker.answer(200, R"({"segments":[{"text":" Hello there.","start":0.0},{"text":"Thank you.","start":18.0}]})");
    EXPECT_EQ(send(long_window).value(), " Hello there.");
    worker.answer(200, R"({"text":"plain"})");  // not Verbose: read as the plain answer
    EXPECT_EQ(send(long_window).value(), "plain");
}

TEST_F(Inference, LoopIsRetriedWithTheWorkersContextAndTheBetterTextKept) {
    worker.answer(200, R"({"text":"go go go go go"})");
    worker.answer(200, R"({"text":"go home"})");
    EXPECT_EQ(send().value(), "go home");
    EXPECT_NE(worker.requests().back().find("name=\"audio_ctx\"\r\n\r\n0"), std::string::npos);
}

TEST_F(Inference, HealthOutcomes) {
    struct Case {
        int status;
        std::string body;
        ProbeOutcome outcome;
        bool warm;
    };
    const Case cases[] = {
        {200, R"({"status":"ok","tamble_protocol":1,"warm":true})", ProbeOutcome::healthy, true},
        {200, R"({"status":"ok"})", ProbeOutcome::healthy, false},
        {503, R"({"status":"loading model"})", ProbeOutcome::loading, false},
        {200, R"({"status":"loading model"})", ProbeOutcome::invalid, false},
        {200, R"({"status":"ok"} x)", ProbeOutcome::invalid, false},
        {200, "{\"status\":\"ok\",\"pad\":\"" + std::string(4096, 'p') + "\"}", ProbeOutcome::invalid, false},
    };
    for (const auto& c : cases) {
        client->set_warm_worker_url(std::nullopt);
        worker.answer(c.status, c.body);
        EXPECT_EQ(probe(), c.outcome) << c.body.substr(0, 60);
        EXPECT_EQ(client->warm_worker_url().has_value(), c.warm) << c.body.substr(0, 60);
    }
    auto broken = endpoint;
    broken.model_path = "/nonexistent/model";
    EXPECT_EQ(run(runtime, local_stt::probe_health(*client, broken)), ProbeOutcome::model_unreadable);
    broken.url = "http://127.0.0.1:1/inference";
    broken.model_path = "/usr/bin/env";
    EXPECT_EQ(run(runtime, local_stt::probe_health(*client, broken)), ProbeOutcome::unreachable);
    worker.hang();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(), ProbeOutcome::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
}

TEST_F(Inference, FinalizeGoesOnlyToTheWarmWorkerAndGivesUpAfterHalfASecond) {
    run(runtime, local_stt::finalize(*client, endpoint));
    EXPECT_TRUE(worker.requests().empty());
    client->set_warm_worker_url(endpoint.url);
    worker.hang();
    const auto start = std::chrono::steady_clock::now();
    run(runtime, local_stt::finalize(*client, endpoint));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    ASSERT_EQ(worker.requests().size(), 1u);
    EXPECT_EQ(worker.requests()[0].rfind("POST /tamble/finalize", 0), 0u);
}

}  // namespace
