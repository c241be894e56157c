// The cloud request's in-process audio normaliser on ten minutes of 48 kHz stereo: its speed
// against real time, and against ffmpeg resampling the same file to 16 kHz mono in the same run.
// Goals: at least 100 times real time, and no more than twice ffmpeg's time.
#include "providers/cloud/normalize.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
constexpr int audio_seconds = 600;

// Ten minutes of a tone over noise, written once by ffmpeg into a folder that goes at exit.
class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-cloud-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        wav_ = dir_ / "audio";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" +
            std::to_string(audio_seconds) + "' -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:duration=" +
            std::to_string(audio_seconds) + ":amplitude=0.1' -filter_complex '[0][1]amerge=inputs=2' -ac 2 -c:a pcm_s16le -f wav '" +
            wav_.string() + "'";
        ok_ = std::system(command.c_str()) == 0;
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    bool ok() const { return ok_; }
    const fs::path& wav() const { return wav_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    fs::path wav_;
    bool ok_ = false;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double ffmpeg_seconds = 0;  // the last run of the ffmpeg benchmark, per iteration

void record_speed(benchmark::State& state, double elapsed) {
    const double per_run = elapsed / static_cast<double>(state.iterations());
    state.counters["times_real_time"] = audio_seconds / per_run;
    if (ffmpeg_seconds > 0) state.counters["ffmpeg_ratio"] = per_run / ffmpeg_seconds;
}

void BM_FfmpegResample(benchmark::State& state) {
    if (!fixture().ok()) return state.SkipWithError("ffmpeg could not make the fixture");
    const fs::path out = fixture().dir() / "ffmpeg.pcm";
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + fixture().wav().string() +
                                "' -ar 16000 -ac 1 -f s16le '" + out.string() + "'";
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ffmpeg_seconds = elapsed / static_cast<double>(state.iterations());
    state.counters["times_real_time"] = audio_seconds / ffmpeg_seconds;
}
BENCHMARK(BM_FfmpegResample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_NormalisePcm(benchmark::State& state) {
    if (!fixture().ok()) return state.SkipWithError("ffmpeg could not make the fixture");
    const auto length = fs::file_size(fixture().wav());
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto copy = providers::cloud::normalize::prepare_pcm(fixture().wav(), length);
        if (!copy || !*copy) return state.SkipWithError("no prepared copy");
        benchmark::DoNotOptimize((*copy)->byte_length());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record_speed(state, elapsed);
}
BENCHMARK(BM_NormalisePcm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
