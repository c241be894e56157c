// The local speech engine's figures: the worker's real-time factor on 30 s of flite speech (one
// core), its word error rate on 20 generated sentences, loop control on a 1 MiB uniform text, and
// resampling 48 kHz stereo to 16 kHz mono.
#include "dictation_audio/resampler.h"
#include "dictation_audio/wav.h"
#include "local_stt/client.h"
#include "http_client/client.h"
#include "local_stt/managed.h"
#include "recordings/records.h"
#include "local_stt/mixed.h"
#include "local_stt/repetition.h"
#include "runtime/runtime.h"
#include "worker_launch.h"

#include <benchmark/benchmark.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

namespace {

using namespace local_stt::testing;

const char* sentences[20] = {
    "please send the quarterly report to the finance team before friday",
    "the weather will be sunny tomorrow afternoon",
    "we need to schedule a meeting with the new client next week",
    "turn left at the second traffic light and park near the bank",
    "my phone battery died during the morning train ride",
    "the library closes early on public holidays",
    "could you book a table for four people at seven",
    "the children played football in the park until dark",
    "remember to water the plants while i am away",
    "the price of coffee went up again this month",
    "she finished the marathon in just under four hours",
    "our flight was delayed because of the heavy snow",
    "i would like a cup of tea with milk and no sugar",
    "the museum has a new exhibition about ancient egypt",
    "he forgot his keys at the office yesterday evening",
    "the doctor said i should get more sleep and exercise",
    "we are moving to a bigger apartment in the spring",
    "the software update fixed most of the problems",
    "please call me back when you get this message",
    "the restaurant on the corner serves excellent pizza",
};


std::string pcm_of(const std::filesystem::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    auto parsed = dictation_audio::read_wav(bytes);
    if (!parsed) return {};
    return std::string(reinterpret_cast<const char*>(parsed->pcm.data()), parsed->pcm.size());
}

struct Worker {
    std::filesystem::path dir;
    std::optional<RunningWorker> running;
    rt::Runtime runtime{1};

    Worker() {
        char pattern[] = "/tmp/speech-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        running = start_worker(SPEECH_WORKER, SPEECH_MODEL, dir / "models", std::nullopt);
        if (running) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            ::sched_setaffinity(running->child.pid(), sizeof one, &one);  // the decoder gets one core
            running->wait_loaded(std::chrono::seconds(30));
        }
    }
    ~Worker() {
        running.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string recognise(const std::string& pcm) {
        http_client::Request r;
        r.method = "POST";
        r.url = running->url();
        r.body_limit = 1 << 20;
        r.form = std::vector<http_client::FormField>{{"file", local_stt::mixed::wav_window(pcm), "recording.wav", "audio/wav"},
                                                         {"response_format", "json", "", ""}};
        auto answer = rt::block_on(runtime, http_client::perform(std::move(r)));
        if (!answer || answer->status != 200) return {};
        const auto at = answer->body.find("\"text\":\"");
        return at == std::string::npos ? std::string() : answer->body.substr(at + 8, answer->body.rfind('"') - at - 8);
    }
};

Worker& worker() {
    static Worker w;
    return w;
}

void BM_WorkerRealTimeFactor(benchmark::State& state) {
    auto& w = worker();
    if (!w.running) return state.SkipWithError("worker did not start");
    std::string pcm;
    for (int i = 0; pcm.size() < 30 * 32'000; ++i) {
        const auto wav = w.dir / ("rtf" + std::to_string(i % 20) + ".wav");
        if (!std::filesystem::exists(wav)) speak(sentences[i % 20], wav);
        pcm += pcm_of(wav);
    }
    pcm.resize(30 * 32'000);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(w.recognise(pcm));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["real_time_factor"] = seconds / static_cast<double>(state.iterations()) / 30.0;
}
BENCHMARK(BM_WorkerRealTimeFactor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorkerWordErrorRate(benchmark::State& state) {
    auto& w = worker();
    if (!w.running) return state.SkipWithError("worker did not start");
    std::vector<std::string> audio;
    for (int i = 0; i < 20; ++i) {
        const auto wav = w.dir / ("wer" + std::to_string(i) + ".wav");
        speak(sentences[i], wav);
        audio.push_back(pcm_of(wav));
    }
    double errors = 0;
    for (auto _ : state) {
        errors = 0;
        for (int i = 0; i < 20; ++i) errors += word_error_rate(sentences[i], w.recognise(audio[i]));
    }
    state.counters["word_error_rate"] = errors / 20.0;
}
BENCHMARK(BM_WorkerWordErrorRate)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoopControlUniformText(benchmark::State& state) {
    std::string text;
    while (text.size() < (1u << 20)) text += "again ";
    text.resize(1u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(local_stt::repetition::detect_loop(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LoopControlUniformText)->Unit(benchmark::kMillisecond);

void BM_Resample48kStereo(benchmark::State& state) {
    constexpr std::size_t seconds = 10;
    std::vector<std::int16_t> in(48'000 * 2 * seconds);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    std::vector<std::int16_t> out;
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = dictation_audio::Resampler::create(48'000, 2);
        out.clear();
        for (std::size_t at = 0; at < in.size(); at += 8192)
            (void)r->push(std::span(in).subspan(at, std::min<std::size_t>(8192, in.size() - at)), out);
        (void)r->finish(out);
        benchmark::DoNotOptimize(out.data());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["times_real_time"] = static_cast<double>(seconds) * static_cast<double>(state.iterations()) / elapsed;
}
BENCHMARK(BM_Resample48kStereo)->Unit(benchmark::kMillisecond);

}  // namespace


// ---- the managed worker ---------------------------------------------------------------------------

namespace managed_bench {

namespace fs = std::filesystem;

struct Root {
    fs::path dir = fs::temp_directory_path() / ("speech-bench-" + base::Uuid::random_v4().to_string());
    rt::Runtime runtime{2};
    std::shared_ptr<local_stt::managed::Manager> manager;

    Root() {
        const auto runtime_cpu = dir / "runtime" / "cpu";
        fs::create_directories(runtime_cpu);
        fs::copy_file(SPEECH_WORKER, runtime_cpu / std::string(local_stt::managed::worker_executable));
        std::ofstream(runtime_cpu / std::string(local_stt::managed::cpu_backend_library)) << "cpu";
        const auto facts = local_stt::managed::sha256_file(SPEECH_MODEL);
        local_stt::managed::ModelArtifact entry;
        entry.id = "pocketsphinx-en-us";
        entry.file_name = "pocketsphinx-en-us.tar";
        entry.sha256 = facts->second;
        entry.bytes = facts->first;
        entry.startup_language = "en";
        local_stt::managed::ManagerConfig config{dir / "Models", dir / "State", dir / "runtime", fs::path("/usr/bin/ffmpeg"),
                                                 std::chrono::seconds(60)};
        local_stt::managed::Timings timings;
        timings.supervisor_period = std::chrono::milliseconds(100);
        manager = *local_stt::managed::Manager::load(config, {entry}, runtime.executor(), timings);
        (void)rt::block_on(runtime, manager->import_weights(SPEECH_MODEL, entry.id));
    }
    ~Root() {
        manager.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool wait_ready() const {
        for (int i = 0; i < 6000; ++i) {
            if (manager->ready_worker()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

}  // namespace managed_bench

// Worker spawn to ready: selecting the installed model until the start-up checks pass.
static void BM_ManagedWorkerSpawnToReady(benchmark::State& state) {
    managed_bench::Root root;
    for (auto _ : state) {
        (void)root.manager->select_model("pocketsphinx-en-us");
        if (!root.wait_ready()) state.SkipWithError("the worker did not become ready");
        state.PauseTiming();
        (void)rt::block_on(root.runtime, root.manager->try_select_model(std::nullopt));
        while (!std::holds_alternative<local_stt::managed::worker::Idle>(root.manager->worker_state()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ManagedWorkerSpawnToReady)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Stop to transcript for a 5 s dictation through the managed worker: the final transcription
// alone (arg 0), and after live previews of the same recording left their windows cached (arg 1).
static void BM_StopToTranscript(benchmark::State& state) {
    managed_bench::Root root;
    (void)root.manager->select_model("pocketsphinx-en-us");
    if (!root.wait_ready()) state.SkipWithError("the worker did not become ready");
    limits::setting::MapEnvironment env{};
    auto client = local_stt::Client::managed(root.manager, env);
    const auto wav = root.dir / "dictation.wav";
    local_stt::testing::speak("please send the quarterly report to the finance team before friday and call me back tomorrow", wav);
    jobs::TranscriptionOptions options;
    options.selection = providers::ModelSelection{providers::ProviderId::local, "pocketsphinx-en-us"};
    options.input_language = providers::InputLanguage::en;
    for (auto _ : state) {
        state.PauseTiming();
        recordings::OpenedAudio opened;
        opened.metadata.id = base::Uuid::random_v4();
        opened.metadata.mime_type = "audio/wav";
        opened.metadata.byte_length = std::filesystem::file_size(wav);
        opened.audio_path = wav;
        auto audio = std::make_shared<const recordings::OpenedAudio>(opened);
        if (state.range(0) == 1)
            for (int i = 0; i < 4; ++i) (void)rt::block_on(root.runtime, client->transcribe_preview(audio, options));
        state.ResumeTiming();
        auto transcript = rt::block_on(root.runtime, client->transcribe(audio, options));
        if (!transcript) state.SkipWithError(transcript.error().message.c_str());
    }
}
BENCHMARK(BM_StopToTranscript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
