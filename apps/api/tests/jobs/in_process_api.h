#pragma once
// The in-process API of the end-to-end transcription tests: over the recording store of
// recordings_test::StoreTest, a job store and a running job worker with the providers under test,
// the recordings and job routes behind the API router, and what a page does through it: upload a
// recording, create a transcription job, wait for the job to end.
#include "../recordings/recordings_support.h"
#include "http/test_client.h"
#include "jobs/disk.h"
#include "jobs/routes.h"
#include "jobs/worker.h"
#include "json_records/envelope.h"
#include "lib/router.h"
#include "limits/setting.h"
#include "local_stt/silence.h"
#include "recordings/folders.h"
#include "recordings/http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace api_test {

// The recordings' audio as the store keeps it.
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

class ApiTest : public recordings_test::StoreTest {
protected:
    // Starts the job worker with `providers` and the API over it; `env` outlives the test.
    void start_api(providers::ProviderList providers, const limits::setting::Environment& env) {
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
        worker->providers = std::move(providers);
        worker->recordings = audio_source;
        worker->work = capacity;
        worker->poll_interval = std::chrono::milliseconds(100);
        lib::ModuleRouters modules;
        extend_api(job_store, *worker, modules);
        jobs::runtime::spawn_worker(runtime_.executor(), worker);

        modules.recordings = recordings::http::router(runtime_.executor(), [this]() -> rt::Task<api::Result<recordings::http::RouteAccess>> {
            co_return recordings::http::RouteAccess{store_, nullptr};
        }, {&env, clock_});
        modules.jobs = jobs::router([job_store, worker]() -> rt::Task<api::Result<jobs::RouteAccess>> {
            co_return jobs::RouteAccess{job_store, [worker] { worker->worker_wake.notify_one(); }};
        });
        lib::RouterServices services;
        services.env = &env;
        services.clock = clock_;
        client_.emplace(lib::api_router(runtime_.executor(), std::move(modules), std::move(services)), runtime_.executor());
    }

    // What a test adds to the API before the worker starts: more routes, the worker's live mode.
    virtual void extend_api(const std::shared_ptr<jobs::disk::JobStore>& /*jobs*/, jobs::runtime::Worker& /*worker*/,
                            lib::ModuleRouters& /*modules*/) {}

    const http::TestClient& client() const { return *client_; }

    // Uploads `audio` as a new recording of type `mime_type`; its metadata, or nothing when the
    // upload was refused (the test has failed then).
    std::optional<recordings::RecordingMetadata> upload_recording(const std::string& audio, const std::string& mime_type = "audio/wav") {
        auto metadata = recordings_test::metadata_of(base::Uuid::random_v4(), audio.size());
        metadata.mime_type = mime_type;
        auto upload = http::request_for(http::Method::post, "/api/v1/recordings");
        upload.headers.set("content-type", std::string(recordings_test::form_content_type));
        upload.body = http::Body::from_bytes(recordings_test::form_of({{"metadata", recordings_test::metadata_json(metadata)}, {"audio", audio}}));
        auto uploaded = client_->send(std::move(upload));
        EXPECT_LT(uploaded.status, 300) << mime_type << ": " << uploaded.body;
        if (uploaded.status >= 300) return std::nullopt;
        return metadata;
    }

    // Creates a transcription job of `recording` with `options`; its id, or nothing when refused.
    std::optional<std::string> create_job(const base::Uuid& recording, const jobs::TranscriptionOptions& options) {
        jobs::TranscriptionRequest request{recording, base::Uuid::random_v4(), options, std::nullopt};
        const std::string body = json_records::to_compact(json_records::Envelope<jobs::TranscriptionRequest>{json_records::ApiVersion::v1, request});
        auto created = client_->call(http::Method::post, "/api/v1/transcriptions", {{"content-type", "application/json"}}, body);
        EXPECT_LT(created.status, 300) << created.body;
        if (created.status >= 300) return std::nullopt;
        return nlohmann::json::parse(created.body)["data"]["id"].get<std::string>();
    }

    // The job as the API shows it once it succeeded or failed, or after 30 s.
    nlohmann::json job_when_ended(const std::string& job_id) {
        nlohmann::json job;
        for (int i = 0; i < 300; ++i) {
            job = nlohmann::json::parse(client_->get("/api/v1/jobs/" + job_id).body)["data"];
            const std::string state = job["status"]["state"].get<std::string>();
            if (state == "succeeded" || state == "failed") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return job;
    }

private:
    std::optional<http::TestClient> client_;
};

}  // namespace api_test
