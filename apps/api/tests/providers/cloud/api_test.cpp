// Through the in-process API with the cloud backends: a flite recording is uploaded through the
// recordings routes, a transcription job naming a cloud model is created, the job worker finds the
// backend in the registry and sends the recording to a local HTTPS server answering as that
// service, and the job succeeds with the service's text and the request's stages in order.
#include "fake_https_server.h"
#include "../../jobs/in_process_api.h"
#include "latency/trace.h"
#include "providers/cloud/provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using fake_https::RecordedRequest;
using fake_https::Reply;
using providers::ProviderId;

class FixedKeys final : public providers::cloud::credentials::KeySource {
public:
    std::optional<std::string> api_key(ProviderId) const override { return std::string("sk-api-test"); }
};

class CloudApi : public api_test::ApiTest {};

TEST_F(CloudApi, AFliteRecordingIsTranscribedByEachCloudServiceWithItsStagesInOrder) {
    std::string error;
    auto certificates = fake_https::make_certificates(scratch_.path() / "tls", &error);
    ASSERT_TRUE(certificates) << error;
    auto server = fake_https::Server::start(&*certificates);
    ASSERT_TRUE(server);
    server->handle("POST", "/openai/v1/audio/transcriptions",
                   [](const RecordedRequest&) { return Reply::json(200, R"({"text":"spoken to openai"})"); });
    server->handle("POST", "/xai/v1/stt", [](const RecordedRequest&) { return Reply::json(200, R"({"text":"spoken to grok"})"); });
    server->handle("POST", "/v1beta/models/gemini-3.8-flash:generateContent", [](const RecordedRequest&) {
        return Reply::json(200, R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"spoken to gemini"}]}}]})");
    });

    desktop_settings::CloudEndpoints endpoints;
    endpoints.openai = server->base_url() + "/openai/v1";
    endpoints.grok = server->base_url() + "/xai/v1";
    endpoints.gemini = server->base_url() + "/v1beta";
    auto providers = providers::cloud::backends_from_rows(providers::cloud::provider_rows(endpoints), std::make_shared<FixedKeys>(),
                                                          certificates->ca_file.string());
    ASSERT_EQ(providers.size(), 3u);
    providers::cloud::attach_ledger(providers, ledger_);

    limits::setting::MapEnvironment env;
    start_api(providers, env);

    const auto wav = scratch_.path() / "spoken.wav";
    ASSERT_EQ(std::system(("flite -t 'the cloud hears this sentence' -o '" + wav.string() + "'").c_str()), 0);
    const std::string audio = recordings_test::get(wav);
    ASSERT_EQ(audio.substr(0, 4), "RIFF");

    struct Case {
        ProviderId provider;
        std::string model;
        std::string path;
        std::string auth_header;
        std::string auth_value;
        std::string text;
    };
    const Case cases[] = {
        {ProviderId::openai, "whisper-1", "/openai/v1/audio/transcriptions", "authorization", "Bearer sk-api-test", "spoken to openai"},
        {ProviderId::grok, "grok-voice-transcribe-2.0", "/xai/v1/stt", "authorization", "Bearer sk-api-test", "spoken to grok"},
        {ProviderId::gemini, "gemini-3.8-flash", "/v1beta/models/gemini-3.8-flash:generateContent", "x-goog-api-key", "sk-api-test",
         "spoken to gemini"},
    };
    const std::vector<std::string> stages = {"preparation_started",   "preparation_finished",   "cloud_request_started",
                                             "final_inference_start", "cloud_request_finished", "final_inference_done"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto metadata = upload_recording(audio);
        ASSERT_TRUE(metadata);

        jobs::TranscriptionOptions options;
        options.selection = providers::ModelSelection{c.provider, c.model};
        options.input_language = providers::InputLanguage::en;
        const auto before = server->requests().size();
        auto job_id = create_job(metadata->id, options);
        ASSERT_TRUE(job_id);
        const nlohmann::json job = job_when_ended(*job_id);
        ASSERT_EQ(job["status"]["state"], "succeeded") << job.dump();
        EXPECT_EQ(job["status"]["result"]["transcript"]["raw_text"], c.text) << job.dump();

        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& sent = requests.back();
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.header(c.auth_header), c.auth_value);
        EXPECT_TRUE(sent.body_complete);
        EXPECT_EQ(sent.content_length, sent.body.size());

        std::vector<std::string> marks;
        ASSERT_TRUE(latency::trace_table().read(metadata->id, [&](const latency::LatencyTrace& trace) {
            for (const auto& event : trace.events) marks.push_back(std::string(event.stage));
        }));
        // The job runner may add stages of its own around the request's; the request's come in order.
        std::vector<std::string> request_marks;
        for (const auto& mark : marks)
            if (std::ranges::find(stages, mark) != stages.end()) request_marks.push_back(mark);
        EXPECT_EQ(request_marks, stages);
    }
    server->stop();
}

}  // namespace
