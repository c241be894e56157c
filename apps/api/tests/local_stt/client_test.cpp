// The local provider as the job runner and the previews use it, against a scripted worker on
// 127.0.0.1: the one provider slot that serialises local inference, and how the previews find
// the local provider in the registry.
#include "fake_worker.h"
#include "local_stt/client.h"
#include "local_stt/preview.h"
#include "scratch_dir.h"
#include "support.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace local_stt::testing;
using namespace std::chrono_literals;

class ProviderSlot : public ::testing::Test {
protected:
    ProviderSlot() {
        limits::setting::MapEnvironment env{{"TAMBLE_LOCAL_STT_URL", worker.url()},
                                            {"TAMBLE_LOCAL_STT_MODEL", "whisper-tiny"},
                                            {"TAMBLE_LOCAL_STT_MODEL_PATH", "/usr/bin/env"},
                                            {"TAMBLE_LOCAL_STT_FFMPEG", "/usr/bin/env"}};
        local = local_stt::Client::build(env, std::nullopt).front();
        write_file(dir.path() / "speech.wav", wav_file(tone(32'000), 16'000, 1));
    }

    jobs::OpenedAudio recording() {
        return std::make_shared<const recordings::OpenedAudio>(opened(dir.path() / "speech.wav", "audio/wav"));
    }

    FakeWorker worker;
    platform::testing::ScratchDir dir{"local-stt-slot"};
    rt::Runtime runtime{2};
    providers::ProviderHandle local;
};

TEST_F(ProviderSlot, a_final_dropped_while_it_waits_for_the_slot_leaves_it_to_the_next_final) {
    // The first final takes the slot and stays in its health probe until the worker lets go.
    worker.hold();
    auto first = asio::co_spawn(runtime.executor(), local->transcribe(recording(), local_options()), asio::use_future);
    ASSERT_TRUE(worker.wait_for_requests(1, 10s)) << "the first final never reached the worker";

    // The second waits for the slot and is dropped there, as a job's deadline drops it.
    auto dropped = run(runtime, rt::with_timeout(300ms, local->transcribe(recording(), local_options())));
    EXPECT_FALSE(dropped) << "the second final ran while the first held the slot";

    // The first gives the slot up; the dropped one's place in the queue takes it and lets it go.
    worker.release();
    auto first_result = first.get();
    ASSERT_FALSE(first_result);

    worker.answer(200, R"({"status":"ok"})");
    worker.answer(200, R"({"text":"the slot came back"})");
    auto next = run(runtime, rt::with_timeout(20s, local->transcribe(recording(), local_options())));
    ASSERT_TRUE(next) << "the third final never got the slot";
    ASSERT_TRUE(*next) << next->error().message;
    EXPECT_EQ((*next)->raw_text, "the slot came back");
}

// A cloud provider whose status reads a key: a preview must not ask it.
class KeyedProvider final : public providers::TranscriptionProvider {
public:
    providers::ProviderStatus status() const override {
        ++status_reads;
        return {providers::ExecutionLocation::cloud, true, true, providers::ProviderId::openai};
    }
    providers::ProviderId provider_id() const override { return providers::ProviderId::openai; }
    bool retry_automatically(const api::ApiError&) const override { return false; }
    bool ready() const override { return true; }
    void clear_caches() override {}
    rt::Task<api::Result<providers::Transcript>> transcribe(jobs::OpenedAudio, jobs::TranscriptionOptions) override {
        co_return base::fail(api::ApiError::make(api::ErrorCode::provider_failed, "not here", false));
    }

    mutable std::atomic<int> status_reads{0};
};

TEST_F(ProviderSlot, the_previews_find_the_local_provider_without_reading_a_cloud_key) {
    auto cloud = std::make_shared<KeyedProvider>();
    const providers::ProviderList registry{cloud, local};
    EXPECT_EQ(local_stt::preview::first_local_provider(registry), local);
    EXPECT_EQ(cloud->status_reads.load(), 0);
    EXPECT_EQ(local_stt::preview::first_local_provider(providers::ProviderList{cloud}), nullptr);
}

}  // namespace
