// Through the in-process API with the cloud backends: a flite recording is uploaded through the
// recordings routes, a transcription job naming a cloud model is created, the job worker finds the
// backend in the registry and sends the recording to a local HTTPS server answering as that
// service, and the job succeeds with the service's text and the request's stages in order.
#include "fake_https_server.h"
#include "jobs/disk.h"
#include "jobs/routes.h"
#include "jobs/worker.h"
#include "latency/trace.h"
#include "lib/router.h"
#include "local_stt/silence.h"
#include "providers/cloud/provider.h"
#include "recordings/folders.h"
#include "recordings/http.h"
#include "../../recordings/recordings_support.h"
#include "http/test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace {

using fake_https::RecordedRequest;
using fake_https::Reply;
using providers::ProviderId;

class CloudStoreAudio final : public jobs::RecordingAudio {
public:
    explicit CloudStoreAudio(std::shared_ptr<recordings::store::RecordingStore> store) : store_(std::move(store)) {}
    rt::Task<api::Result<jobs::OpenedAudio>> open_audio(base::Uuid id) override {
        auto opened = co_await recordings::folders::open_audio(*store_, id);
        if (!opened) co_return base::fail(std::move(opened.error()));
        co_return std::make_shared<const recordings::OpenedAudio>(std::move(*opened));
    }

private:
    std::shared_ptr<recordings::store::RecordingStore> store_;
};

class CloudOpenCapacity final : public jobs::WorkCapacity {
public:
    api::Result<jobs::QueueSlot> reserve_queue_slot(bool) override { return jobs::QueueSlot(std::make_shared<int>(0)); }
    std::optional<jobs::WorkPermit> acquire_work_permit() override { return jobs::WorkPermit(std::make_shared<int>(0)); }
};

class FixedKeys final : public providers::cloud::credentials::KeySource {
public:
    std::optional<std::string> api_key(ProviderId) const override { return std::string("sk-api-test"); }
};

class CloudApi : public recordings_test::StoreTest {};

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
    auto audio_source = std::make_shared<CloudStoreAudio>(store_);
    auto capacity = std::make_shared<CloudOpenCapacity>();
    std::filesystem::create_directories(data_dir() / "jobs");
    jobs::disk::JobStoreConfig config;
    config.jobs_dir = data_dir() / "jobs";
    config.recordings = audio_source;
    config.work = capacity;
    config.ledger = ledger_;
    config.take_audio_preparation = local_stt::silence::take_preparation;
    auto job_store = std::make_shared<jobs::disk::JobStore>(std::move(config));
    auto worker = std::make_shared<jobs::runtime::Worker>();
    worker->jobs = job_store;
    worker->providers = providers;
    worker->recordings = audio_source;
    worker->work = capacity;
    worker->poll_interval = std::chrono::milliseconds(100);
    jobs::runtime::spawn_worker(runtime_.executor(), worker);

    lib::ModuleRouters modules;
    modules.recordings = recordings::http::router(runtime_.executor(), [this]() -> rt::Task<api::Result<recordings::http::RouteAccess>> {
        co_return recordings::http::RouteAccess{store_, nullptr};
    }, {&env, clock_});
    modules.jobs = jobs::router([job_store, worker]() -> rt::Task<api::Result<jobs::RouteAccess>> {
        co_return jobs::RouteAccess{job_store, [worker] { worker->worker_wake.notify_one(); }};
    });
    lib::RouterServices services;
    services.env = &env;
    services.clock = clock_;
    http::TestClient client(lib::api_router(runtime_.executor(), std::move(modules), std::move(services)), runtime_.executor());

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
        auto metadata = recordings_test::metadata_of(base::Uuid::random_v4(), audio.size());
        auto upload = http::request_for(http::Method::post, "/api/v1/recordings");
        upload.headers.set("content-type", std::string(recordings_test::form_content_type));
        upload.body = http::Body::from_bytes(recordings_test::form_of({{"metadata", recordings_test::metadata_json(metadata)}, {"audio", audio}}));
        auto uploaded = client.send(std::move(upload));
        ASSERT_LT(uploaded.status, 300) << uploaded.body;

        jobs::TranscriptionOptions options;
        options.selection = providers::ModelSelection{c.provider, c.model};
        options.input_language = providers::InputLanguage::en;
        jobs::TranscriptionRequest request{metadata.id, base::Uuid::random_v4(), options, std::nullopt};
        const std::string body = json_records::to_compact(json_records::Envelope<jobs::TranscriptionRequest>{json_records::ApiVersion::v1, request});
        const auto before = server->requests().size();
        auto created = client.call(http::Method::post, "/api/v1/transcriptions", {{"content-type", "application/json"}}, body);
        ASSERT_LT(created.status, 300) << created.body;
        const std::string job_id = nlohmann::json::parse(created.body)["data"]["id"].get<std::string>();

        nlohmann::json job;
        for (int i = 0; i < 300; ++i) {
            job = nlohmann::json::parse(client.get("/api/v1/jobs/" + job_id).body)["data"];
            const std::string state = job["status"]["state"].get<std::string>();
            if (state == "succeeded" || state == "failed") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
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
        ASSERT_TRUE(latency::trace_table().read(metadata.id, [&](const latency::LatencyTrace& trace) {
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
