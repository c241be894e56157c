// Through the in-process API: a recording of flite speech is uploaded, a transcription job is
// created, the job worker hands it to the local provider, which sends it to the speech worker
// named by TAMBLE_LOCAL_STT_URL, and the job succeeds with the sentence.
#include "jobs/disk.h"
#include "jobs/routes.h"
#include "jobs/worker.h"
#include "lib/router.h"
#include "local_stt/client.h"
#include "local_stt/silence.h"
#include "recordings/folders.h"
#include "recordings/http.h"
#include "../recordings/recordings_support.h"
#include "http/test_client.h"
#include "support.h"
#include "worker_launch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace local_stt::testing;

const std::string uploaded_sentence = "the train to london leaves from platform nine at noon";

class StoreAudio final : public jobs::RecordingAudio {
public:
    explicit StoreAudio(std::shared_ptr<recordings::store::RecordingStore> store) : store_(std::move(store)) {}
    rt::Task<api::Result<jobs::OpenedAudio>> open_audio(base::Uuid id) override {
        auto opened = co_await recordings::folders::open_audio(*store_, id);
        if (!opened) co_return base::fail(std::move(opened.error()));
        co_return std::make_shared<const recordings::OpenedAudio>(std::move(*opened));
    }

private:
    std::shared_ptr<recordings::store::RecordingStore> store_;
};

// Every pending job may run; one at a time.
class OpenCapacity final : public jobs::WorkCapacity {
public:
    api::Result<jobs::QueueSlot> reserve_queue_slot(bool) override { return jobs::QueueSlot(std::make_shared<int>(0)); }
    std::optional<jobs::WorkPermit> acquire_work_permit() override { return jobs::WorkPermit(std::make_shared<int>(0)); }
};

class ApiEndToEnd : public recordings_test::StoreTest {};

TEST_F(ApiEndToEnd, UploadedRecordingsOfEveryContainerAreTranscribedByTheLocalWorker) {
    auto worker_process = start_worker(SPEECH_WORKER, SPEECH_MODEL, scratch_.path() / "models", std::nullopt);
    ASSERT_TRUE(worker_process);
    ASSERT_TRUE(worker_process->wait_loaded(std::chrono::seconds(30)));
    limits::setting::MapEnvironment env{{"TAMBLE_LOCAL_STT_URL", worker_process->url()},
                                        {"TAMBLE_LOCAL_STT_MODEL", "whisper-tiny"},
                                        {"TAMBLE_LOCAL_STT_MODEL_PATH", (scratch_.path() / "models/pocketsphinx-en-us.tar").string()}};

    auto audio_source = std::make_shared<StoreAudio>(store_);
    auto capacity = std::make_shared<OpenCapacity>();
    std::filesystem::create_directories(data_dir() / "jobs");  // the runtime's opening makes it
    jobs::disk::JobStoreConfig config;
    config.jobs_dir = data_dir() / "jobs";
    config.recordings = audio_source;
    config.work = capacity;
    config.ledger = ledger_;
    config.take_audio_preparation = local_stt::silence::take_preparation;
    auto job_store = std::make_shared<jobs::disk::JobStore>(std::move(config));
    auto worker = std::make_shared<jobs::runtime::Worker>();
    worker->jobs = job_store;
    worker->providers = local_stt::Client::build(env, std::nullopt);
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
    ASSERT_TRUE(speak(uploaded_sentence, wav));
    struct Case {
        std::string extension, mime, ffmpeg_args;
    };
    const Case cases[] = {{"wav", "audio/wav", ""}, {"mp3", "audio/mpeg", "-c:a libmp3lame"}, {"flac", "audio/flac", ""},
                          {"ogg", "audio/ogg", "-c:a libvorbis"}};
    for (const auto& c : cases) {
        auto file = wav;
        if (c.extension != "wav") {
            file = scratch_.path() / ("spoken." + c.extension);
            const std::string command = "ffmpeg -nostdin -v error -y -i '" + wav.string() + "' " + c.ffmpeg_args + " '" + file.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        const std::string audio = recordings_test::get(file);
        auto metadata = recordings_test::metadata_of(base::Uuid::random_v4(), audio.size());
        metadata.mime_type = c.mime;
        auto upload = http::request_for(http::Method::post, "/api/v1/recordings");
        upload.headers.set("content-type", std::string(recordings_test::form_content_type));
        upload.body = http::Body::from_bytes(recordings_test::form_of({{"metadata", recordings_test::metadata_json(metadata)}, {"audio", audio}}));
        auto uploaded = client.send(std::move(upload));
        ASSERT_LT(uploaded.status, 300) << c.extension << ": " << uploaded.body;

        jobs::TranscriptionRequest request{metadata.id, base::Uuid::random_v4(), local_options(), std::nullopt};
        const std::string body = json_records::to_compact(json_records::Envelope<jobs::TranscriptionRequest>{json_records::ApiVersion::v1, request});
        auto created = client.call(http::Method::post, "/api/v1/transcriptions", {{"content-type", "application/json"}}, body);
        ASSERT_LT(created.status, 300) << c.extension << ": " << created.body;
        const std::string job_id = nlohmann::json::parse(created.body)["data"]["id"].get<std::string>();

        nlohmann::json job;
        for (int i = 0; i < 300; ++i) {
            job = nlohmann::json::parse(client.get("/api/v1/jobs/" + job_id).body)["data"];
            const std::string state = job["status"]["state"].get<std::string>();
            if (state == "succeeded" || state == "failed") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(job["status"]["state"], "succeeded") << c.extension << ": " << job.dump();
        const std::string text = job["status"]["result"]["transcript"]["raw_text"].get<std::string>();
        EXPECT_LE(word_error_rate(uploaded_sentence, text), 0.10) << c.extension << ": " << text;
    }
}

}  // namespace
