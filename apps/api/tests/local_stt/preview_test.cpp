// Live preview uploads through the in-process router against a call-counting worker: 202, 429
// and 409 answers, polling for the provisional text, and a final transcription that sends only
// the windows the previews did not recognise.
#include "counting_worker.h"
#include "http/test_client.h"
#include "json_records/records.h"
#include "local_stt/client.h"
#include "local_stt/preview.h"
#include "scratch_dir.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

using namespace local_stt::testing;
using platform::testing::put_file;

std::string form(const std::string& request, const std::string& audio) {
    return "--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + request +
           "\r\n--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n" + audio + "\r\n--b--\r\n";
}

class Previews : public ::testing::Test {
protected:
    void SetUp() override {
        put_file(dir / "model.bin", "model");
        std::filesystem::create_directories(dir / "previews");
        limits::setting::MapEnvironment env{{"TAMBLE_LOCAL_STT_URL", worker.url()},
                                            {"TAMBLE_LOCAL_STT_MODEL", "whisper-tiny"},
                                            {"TAMBLE_LOCAL_STT_MODEL_PATH", (dir / "model.bin").string()}};
        local = std::dynamic_pointer_cast<local_stt::Client>(local_stt::Client::build(env, std::nullopt).front());
        local_stt::preview::Context context{dir / "previews", local, [this]() -> rt::Task<api::Result<bool>> { co_return job_active.load(); }};
        auto source = [context]() -> rt::Task<api::Result<local_stt::preview::Context>> { co_return context; };
        client = std::make_unique<http::TestClient>(
            http::Router::build(local_stt::preview::router(source), http::static_fallback(), {}), runtime.executor());
        // Three spoken stretches of 2.5 s, each followed by 0.5 s of silence: three preview windows.
        for (int i = 0; i < 3; ++i) pcm += tone(80'000, 180.0 + 40 * i) + silence(16'000);
        request = R"({"recording_id":")" + recording.to_string() + R"(","options":)" +
                  json_records::to_compact(local_options()) + "}";
    }
    http::ClientResponse upload(const std::string& audio) const {
        return client->call(http::Method::post, "/api/v1/transcriptions/preview", {{"content-type", "multipart/form-data; boundary=b"}},
                            form(request, audio));
    }
    std::string wait_text(const std::string& id) const {
        for (int i = 0; i < 500; ++i) {
            auto polled = client->get("/api/v1/transcriptions/preview/" + id);
            if (polled.status != 202) return std::to_string(polled.status) + " " + polled.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "pending";
    }
    // The result is stored before the folder goes and the gate is given back.
    static void wait_gate() {
        for (int i = 0; i < 500 && local_stt::preview::gate().available() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    static std::string id_of(const http::ClientResponse& r) { return r.body.substr(7, 36); }

    platform::testing::ScratchDir dir{"local-stt-preview"};
    CountingWorker worker;
    rt::Runtime runtime{2};
    std::shared_ptr<local_stt::Client> local;
    std::unique_ptr<http::TestClient> client;
    std::atomic<bool> job_active{false};
    base::Uuid recording = base::Uuid::random_v4();
    std::string pcm;
    std::string request;
};

TEST_F(Previews, FinalRunAfterPreviewsSendsOnlyWindowsTheyDidNotRecognise) {
    const std::string wav = wav_file(pcm, 16'000, 1);
    // Each preview recognises at most one new window and never the last one.
    for (int i = 0; i < 2; ++i) {
        auto accepted = upload(wav);
        ASSERT_EQ(accepted.status, 202) << accepted.body;
        const std::string text = wait_text(id_of(accepted));
        EXPECT_EQ(text, i == 0 ? R"(200 {"provisional":true,"text":"word"})" : R"(200 {"provisional":true,"text":"word word"})");
        wait_gate();
    }
    EXPECT_EQ(worker.inferences(), 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "previews"));

    put_file(dir / "final.wav", wav);
    auto final_audio = opened(dir / "final.wav", "audio/wav");
    final_audio.metadata.id = recording;
    auto transcript = run(runtime, local->transcribe(std::make_shared<const recordings::OpenedAudio>(final_audio), local_options()));
    ASSERT_TRUE(transcript) << transcript.error().message;
    EXPECT_EQ(transcript->raw_text, "word word word");
    EXPECT_EQ(worker.inferences(), 3);  // the two previewed windows came from the cache
}

TEST_F(Previews, BusyGateActiveJobsAndRefusals) {
    const std::string wav = wav_file(pcm, 16'000, 1);
    worker.delay_ms = 400;
    auto first = upload(wav);
    ASSERT_EQ(first.status, 202);
    auto second = upload(wav);
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body, "");
    auto reset = local_stt::preview::reset_previews();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message, "Wait for local preview inference to finish before deleting history.");
    EXPECT_EQ(wait_text(id_of(first)), R"(200 {"provisional":true,"text":"word"})");
    worker.delay_ms = 0;
    wait_gate();

    job_active = true;
    auto conflict = upload(wav);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "previews"));
    job_active = false;

    struct Case {
        std::string body;
        std::string message;
    };
    const std::string cloud = R"({"recording_id":")" + recording.to_string() + R"(","options":)" +
                              json_records::to_compact([] {
                                  auto o = local_options();
                                  o.selection.provider = providers::ProviderId::openai;
                                  return o;
                              }()) + "}";
    const Case cases[] = {
        {"--b\r\nContent-Disposition: form-data; name=\"audio\"\r\n\r\nx\r\n--b--\r\n", "Expected preview request then audio."},
        {form(std::string(16'385, ' '), wav), "Preview options exceed 16 KiB."},
        {form("{}", wav), "Invalid preview options."},
        {form(cloud, wav), "Live precomputation supports local models only."},
        {"--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + request + "\r\n--b--\r\n", "Expected preview audio."},
    };
    for (const auto& c : cases) {
        auto refused = client->call(http::Method::post, "/api/v1/transcriptions/preview", {{"content-type", "multipart/form-data; boundary=b"}}, c.body);
        EXPECT_EQ(refused.status, 400) << c.message;
        EXPECT_NE(refused.body.find(c.message), std::string::npos) << refused.body;
    }
    // The refused uploads left the last result readable; a reset forgets it.
    EXPECT_EQ(client->get("/api/v1/transcriptions/preview/" + id_of(first)).status, 200);
    ASSERT_TRUE(local_stt::preview::reset_previews());
    EXPECT_EQ(client->get("/api/v1/transcriptions/preview/" + id_of(first)).status, 404);
    EXPECT_EQ(client->get("/api/v1/transcriptions/preview/not-a-uuid").status, 400);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "previews"));
}

}  // namespace
