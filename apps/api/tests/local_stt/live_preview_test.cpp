// The desktop's live preview and final-ahead recognition of a native recording, over a real job
// runtime: the refusals that come before any inference, the preview text from the real worker,
// the final-ahead marks, and the stop that lets a preview of the next final window finish
// instead of ending it and sending that window again.
#include "counting_worker.h"
#include "jobs/runtime.h"
#include "json_records/records.h"
#include "latency/trace.h"
#include "local_stt/client.h"
#include "local_stt/errors.h"
#include "local_stt/prepared.h"
#include "local_stt/preview.h"
#include "scratch_dir.h"
#include "support.h"
#include "worker_launch.h"

#include "dictation_audio/wav.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace local_stt::testing;
using platform::testing::put_file;
using recordings::native_import::NativeRecording;
using RuntimeHandle = jobs::runtime::RuntimeHandle;

std::vector<std::string> marks_of(const base::Uuid& id) {
    std::vector<std::string> marks;
    latency::trace_table().read(id, [&](const latency::LatencyTrace& trace) {
        for (const auto& event : trace.events) marks.emplace_back(event.stage);
    });
    return marks;
}

std::optional<latency::DetailValue> detail_of(const base::Uuid& id, std::string_view key) {
    std::optional<latency::DetailValue> value;
    latency::trace_table().read(id, [&](const latency::LatencyTrace& trace) {
        if (auto found = trace.details.find(key); found != trace.details.end()) value = found->second;
    });
    return value;
}

std::ptrdiff_t position(const std::vector<std::string>& marks, std::string_view mark) {
    auto found = std::find(marks.begin(), marks.end(), mark);
    return found == marks.end() ? -1 : found - marks.begin();
}

// Polls until `done` holds, for at most 30 s; whether it held.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3'000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

class LivePreview : public ::testing::Test {
protected:
    void SetUp() override {
        put_file(dir / "model.bin", "model");
        put_file(dir / "audio", "saved");
        local = client_of(worker.url());
    }

    std::shared_ptr<local_stt::Client> client_of(const std::string& url, const std::filesystem::path& model = {}) {
        limits::setting::MapEnvironment env{{"TAMBLE_LOCAL_STT_URL", url},
                                            {"TAMBLE_LOCAL_STT_MODEL", "whisper-tiny"},
                                            {"TAMBLE_LOCAL_STT_MODEL_PATH", (model.empty() ? dir / "model.bin" : model).string()},
                                            {"TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "60"}};
        return std::dynamic_pointer_cast<local_stt::Client>(local_stt::Client::build(env, std::nullopt).front());
    }

    // A job runtime of its own data folder whose registry holds `providers`, with `queued` jobs
    // stored before it opens.
    RuntimeHandle open(const std::string& name, providers::ProviderList providers, int queued = 0) {
        const auto data = dir / name;
        for (int i = 0; i < queued; ++i) {
            jobs::Job job;
            job.id = base::Uuid::random_v4();
            job.request.recording_id = base::Uuid::random_v4();
            job.request.idempotency_key = base::Uuid::random_v4();
            job.request.options = local_options();
            job.created_at_ms = job.updated_at_ms = 1'700'000'000'000;
            job.status = jobs::Queued{};
            std::filesystem::create_directories(data / "jobs");
            put_file(data / "jobs" / (job.id.to_string() + ".json"), json_records::to_compact(job));
        }
        envs.push_back(std::make_unique<limits::setting::MapEnvironment>());
        envs.back()->set("TAMBLE_DATA_DIR", data.string());
        jobs::runtime::StartOptions options;
        options.env = envs.back().get();
        options.installation = desktop_settings::Installation{};
        options.providers = [providers](const limits::setting::Environment&, rt::Executor) { return providers; };
        options.run_worker = false;
        options.diagnostics = [](jobs::LogLevel, std::string_view, std::string_view) {};
        auto opened = run(runtime, jobs::runtime::open_runtime(std::move(options)));
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? *opened : nullptr;
    }

    static local_stt::preview::RuntimeGetter getter(RuntimeHandle handle) {
        return [handle]() -> rt::Task<api::Result<RuntimeHandle>> { co_return handle; };
    }

    // A recording whose prepared copy holds `pcm`, of which `length` bytes (all when 0) are told.
    NativeRecording recording(const std::string& pcm, std::uint64_t length = 0, std::string name = "prepared.pcm") {
        put_file(dir / name, pcm);
        NativeRecording r;
        r.metadata.id = base::Uuid::random_v4();
        r.metadata.mime_type = "audio/wav";
        r.metadata.byte_length = std::filesystem::file_size(dir / "audio");
        r.metadata.input_language = providers::InputLanguage::en;
        r.source = dir / "audio";
        r.prepared = recordings::native_import::NativePrepared{dir / name, length ? length : pcm.size()};
        return r;
    }

    // Three spoken stretches of 5 s, each followed by 0.5 s of digital silence.
    static std::string speech() {
        std::string pcm;
        for (int i = 0; i < 3; ++i) pcm += tone(160'000, 170.0 + 30 * i) + silence(16'000);
        return pcm;
    }

    platform::testing::ScratchDir dir{"local-stt-live-preview"};
    CountingWorker worker;
    rt::Runtime runtime{2};
    std::shared_ptr<local_stt::Client> local;
    std::vector<std::unique_ptr<limits::setting::MapEnvironment>> envs;
};

TEST_F(LivePreview, RefusesAtOnceWhileTheGateIsHeldAJobWaitsOrNoLocalProviderServes) {
    const api::ApiError unreachable = local_stt::local_worker_unreachable();
    const api::ApiError storage = api::ApiError::make(api::ErrorCode::storage_failed, "Data directory unavailable.", true);
    auto failing = [storage]() -> rt::Task<api::Result<RuntimeHandle>> { co_return base::fail(storage); };
    struct Case {
        const char* name;
        local_stt::preview::RuntimeGetter runtime;
        bool hold_gate;
        api::ApiError expected;
    };
    const Case cases[] = {
        {"another preview holds the gate", getter(open("gate", {local})), true, unreachable},
        {"a transcription job is queued", getter(open("queued", {local}, 1)), false, unreachable},
        {"the registry has no local provider", getter(open("cloud-only", {})), false, unreachable},
        {"the job runtime does not open", failing, false, storage},
    };
    for (const auto& c : cases) {
        std::optional<rt::Semaphore::Permit> held;
        if (c.hold_gate) held = local_stt::preview::gate().try_acquire();
        auto text = run(runtime, local_stt::preview::run_live_preview(c.runtime, recording(speech()), local_options()));
        ASSERT_FALSE(text) << c.name;
        EXPECT_EQ(text.error().code, c.expected.code) << c.name;
        EXPECT_EQ(text.error().message, c.expected.message) << c.name;
        EXPECT_EQ(text.error().retryable, c.expected.retryable) << c.name;
        held.reset();
        // Whatever refused it, the preview gave the gate back.
        EXPECT_EQ(local_stt::preview::gate().available(), 1U) << c.name;
    }
    EXPECT_EQ(worker.inferences(), 0);
    EXPECT_EQ(unreachable.code, api::ErrorCode::provider_unavailable);
}

TEST_F(LivePreview, FinalAheadMarksItsStartThenItsOutcome) {
    auto failing = []() -> rt::Task<api::Result<RuntimeHandle>> {
        co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, "Data directory unavailable.", true));
    };
    struct Case {
        const char* name;
        local_stt::preview::RuntimeGetter runtime;
        std::vector<std::string> marks;
    };
    const Case cases[] = {
        {"the worker recognises it", getter(open("done", {local})), {"final_ahead_start", "final_ahead_done"}},
        {"the worker cannot be reached", getter(open("failed", {client_of("http://127.0.0.1:1/inference", "/usr/bin/env")})),
         {"final_ahead_start", "final_ahead_failed"}},
        {"no local provider", getter(open("cloud-only", {})), {}},
        {"no job runtime", failing, {}},
    };
    for (const auto& c : cases) {
        auto r = recording(speech());
        const base::Uuid id = r.metadata.id;
        run(runtime, local_stt::preview::run_final_ahead(c.runtime, std::move(r), local_options()));
        std::vector<std::string> seen;
        for (const auto& mark : marks_of(id))
            if (mark.rfind("final_ahead_", 0) == 0) seen.push_back(mark);
        EXPECT_EQ(seen, c.marks) << c.name;
    }
    // Only the recognised run reached the worker, once for each of its three windows.
    EXPECT_EQ(worker.inferences(), 3);
}

TEST_F(LivePreview, StopLetsAPreviewOfTheNextFinalWindowFinishAndReusesIt) {
    const std::string pcm = speech();
    NativeRecording whole = recording(pcm);
    NativeRecording so_far = whole;
    so_far.prepared->byte_length = 2 * 176'000;  // two stretches captured when the preview began
    const base::Uuid id = whole.metadata.id;
    const std::uint64_t preview_end = local_stt::prepared::split_window(pcm.substr(0, 2 * 176'000), local_stt::prepared::segment_limit)
                                          .front()
                                          .second;
    auto handle = open("retained", {local});
    worker.hold_previews = true;

    auto preview = std::async(std::launch::async, [&] {
        return run(runtime, local_stt::preview::run_live_preview(getter(handle), so_far, local_options()));
    });
    ASSERT_TRUE(eventually([&] { return worker.previews() == 1; }));
    const auto in_flight = local->in_flight_preview();
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(in_flight->recording_id, id);
    EXPECT_EQ(in_flight->window, (std::pair<std::uint64_t, std::uint64_t>{0, preview_end}));
    auto final_ahead = std::async(std::launch::async, [&] {
        run(runtime, local_stt::preview::run_final_ahead(getter(handle), whole, local_options()));
    });
    // The stop has decided before the preview is let go: nothing asked the worker to end it.
    ASSERT_TRUE(eventually([&] { return detail_of(id, "preview_retention").has_value(); }));
    EXPECT_EQ(worker.finalizes(), 0);
    worker.release_previews();

    auto text = preview.get();
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "word");
    EXPECT_FALSE(local->in_flight_preview()) << "the preview's record outlived its inference";
    final_ahead.get();
    EXPECT_EQ(detail_of(id, "preview_retention"), latency::DetailValue(std::string("final_window_matches")));
    EXPECT_EQ(detail_of(id, "preview_tail_ms_at_stop"), latency::DetailValue((pcm.size() - preview_end) / 32));
    const auto marks = marks_of(id);
    EXPECT_GE(position(marks, "matching_preview_retained"), 0);
    EXPECT_LT(position(marks, "final_ahead_start"), position(marks, "final_ahead_done"));
    EXPECT_EQ(position(marks, "final_ahead_failed"), -1);
    EXPECT_EQ(worker.finalizes(), 0);
    // One preview window and the two windows after it: the previewed window was not sent again.
    EXPECT_EQ(worker.inferences(), 3);

    // The job that follows finds everything recognised.
    auto job = local->transcribe(std::make_shared<const recordings::OpenedAudio>(recordings::OpenedAudio{
                                     whole.metadata, whole.source, recordings::PreparedAudio{whole.prepared->path, pcm.size()}}),
                                 local_options());
    auto transcript = run(runtime, std::move(job));
    ASSERT_TRUE(transcript) << transcript.error().message;
    EXPECT_EQ(transcript->raw_text, "word word word");
    EXPECT_EQ(worker.inferences(), 3);
}

TEST_F(LivePreview, StopEndsAPreviewOfAnotherWindow) {
    const std::string pcm = speech();
    NativeRecording so_far = recording(pcm, 2 * 176'000);
    // The final copy ends before the preview's window does (the preview saw audio the final lacks).
    NativeRecording shorter = so_far;
    put_file(dir / "final.pcm", pcm.substr(0, 100'000));
    shorter.prepared = recordings::native_import::NativePrepared{dir / "final.pcm", 100'000};
    const base::Uuid id = so_far.metadata.id;
    auto handle = open("changed", {local});
    worker.hold_previews = true;

    auto preview = std::async(std::launch::async, [&] {
        return run(runtime, local_stt::preview::run_live_preview(getter(handle), so_far, local_options()));
    });
    ASSERT_TRUE(eventually([&] { return worker.previews() == 1; }));
    run(runtime, local_stt::preview::run_final_ahead(getter(handle), shorter, local_options()));
    EXPECT_EQ(detail_of(id, "preview_retention"), latency::DetailValue(std::string("window_changed")));
    EXPECT_EQ(detail_of(id, "preview_tail_ms_at_stop"), latency::DetailValue(std::uint64_t{0}));
    EXPECT_EQ(position(marks_of(id), "matching_preview_retained"), -1);
    EXPECT_GE(worker.finalizes(), 1);
    auto ended = preview.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, api::ErrorCode::provider_unavailable);
    EXPECT_FALSE(local->in_flight_preview()) << "the ended preview's record outlived its inference";
    const auto marks = marks_of(id);
    EXPECT_GE(position(marks, "final_ahead_done"), 0) << ::testing::PrintToString(marks);
}

TEST(LivePreviewWorker, AnswersTheTextSpokenSoFar) {
    platform::testing::ScratchDir dir{"local-stt-live-preview-worker"};
    rt::Runtime runtime{2};
    auto worker = start_worker(SPEECH_WORKER, SPEECH_MODEL, dir / "models", std::nullopt);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->wait_loaded(std::chrono::seconds(30))) << worker->log;
    const std::string sentence = "please send the quarterly report to the finance team before friday";
    ASSERT_TRUE(speak(sentence, dir / "sentence.wav"));
    const std::string bytes = platform::testing::file_content(dir / "sentence.wav");
    auto wav = dictation_audio::read_wav(bytes);
    ASSERT_TRUE(wav);
    put_file(dir / "prepared.pcm", std::string(reinterpret_cast<const char*>(wav->pcm.data()), wav->pcm.size()) + silence(32'000));
    put_file(dir / "audio", bytes);

    auto env = worker_environment(*worker, dir / "models");
    env.set("TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "60");
    env.set("TAMBLE_DATA_DIR", (dir / "Data").string());
    jobs::runtime::StartOptions options;
    options.env = &env;
    options.installation = desktop_settings::Installation{};
    options.providers = [](const limits::setting::Environment& e, rt::Executor) { return local_stt::Client::build(e, std::nullopt); };
    options.run_worker = false;
    options.diagnostics = [](jobs::LogLevel, std::string_view, std::string_view) {};
    auto opened = run(runtime, jobs::runtime::open_runtime(std::move(options)));
    ASSERT_TRUE(opened) << opened.error().message;

    NativeRecording r;
    r.metadata.id = base::Uuid::random_v4();
    r.metadata.mime_type = "audio/wav";
    r.metadata.byte_length = bytes.size();
    r.metadata.input_language = providers::InputLanguage::en;
    r.source = dir / "audio";
    r.prepared = recordings::native_import::NativePrepared{dir / "prepared.pcm", std::filesystem::file_size(dir / "prepared.pcm")};
    auto handle = *opened;
    auto text = run(runtime, local_stt::preview::run_live_preview(
                                 [handle]() -> rt::Task<api::Result<RuntimeHandle>> { co_return handle; }, r, local_options()));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_LE(word_error_rate(sentence, *text), 0.10) << *text;
    EXPECT_GE(position(marks_of(r.metadata.id), "preview_inference_done"), 0);
}

}  // namespace
