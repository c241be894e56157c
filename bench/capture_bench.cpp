// The desktop capture store's costs on a real file system (TMPDIR, else /tmp), each beside its goal:
// - the worst recorder turn: a full block channel (64 blocks, one second of 48 kHz stereo) drained
//   and appended, then the once-a-second commit with its fsyncs, through the real recorder thread
//   (goal: worst turn under 640 ms);
// - one commit after a second's appends at 60 minutes of audio against the same at 1 minute (goal:
//   ratio at most 1.2: a commit rewrites only the header and the small record, whatever the length);
// - listing 10,000 recording folders, newest first (goal: under 1 s), beside `cat` of their records.
// Goals are counters of the output; nothing here asserts them.
// Run: capture_bench
#include "bench_support.h"
#include "fake_audio.h"
#include "json_records/records.h"
#include "shell/capture/recorder.h"
#include "shell/capture/store.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct CaptureBenchFolder {
    fs::path path;
    CaptureBenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "capture-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    CaptureBenchFolder(const CaptureBenchFolder&) = delete;
    CaptureBenchFolder& operator=(const CaptureBenchFolder&) = delete;
    ~CaptureBenchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

double capture_bench_ms(std::chrono::steady_clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

double capture_bench_median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Varied samples, so neither the page cache nor the disk sees runs of zeros.
std::vector<std::int16_t> capture_bench_samples(std::size_t count, std::uint32_t seed) {
    std::vector<std::int16_t> samples(count);
    for (auto& sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(seed >> 16);
    }
    return samples;
}

std::vector<std::byte> capture_bench_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::byte> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::byte>(value & 0xff);
        bytes[2 * i + 1] = static_cast<std::byte>(value >> 8);
    }
    return bytes;
}

// The recorder's time, moved by the benchmark so that every measured turn is a committing one.
struct CaptureBenchClock {
    std::atomic<std::int64_t> offset_ns{0};
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(offset_ns.load());
    }
    void advance(std::chrono::nanoseconds by) { offset_ns.fetch_add(by.count()); }
};

void worst_recorder_turn(benchmark::State& state) {
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint16_t channels = 2;
    constexpr std::size_t blocks_per_second = 64;  // the block channel's whole capacity
    constexpr std::size_t block_samples = rate * channels / blocks_per_second;
    constexpr double goal_ms = 640;

    CaptureBenchFolder folder;
    auto store = storage::open_native_store(folder.path / "native-recordings");
    if (!store) {
        state.SkipWithError("the store folder cannot be made");
        return;
    }
    auto audio = std::make_shared<platform::testing::FakeAudio>();
    audio->add_source({platform::audio::Source{"mic", "Mic"},
                       platform::audio::StreamConfig{rate, channels, platform::audio::SampleFormat::s16}});
    audio->set_default("mic");
    auto clock = std::make_shared<CaptureBenchClock>();
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    shell::recorder::RecorderOptions options;
    options.store = *store;
    options.connect = platform::testing::connect_to(audio);
    options.clock = [clock] { return clock->now(); };
    options.on_exit = [ended] { ended->set_value(); };
    auto handle = shell::recorder::spawn(std::move(options));

    const auto id = base::Uuid::random_v4();
    if (!shell::recorder::request_start(handle, id, "en")) {
        state.SkipWithError("the recording did not start");
        return;
    }
    const auto stream = audio->streams().back();
    std::vector<std::vector<std::byte>> blocks;
    for (std::size_t i = 0; i < blocks_per_second; ++i)
        blocks.push_back(capture_bench_bytes(capture_bench_samples(block_samples, static_cast<std::uint32_t>(i + 1))));

    std::vector<double> turns;
    std::uint64_t saved = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        for (const auto& block : blocks) stream->push(block);
        clock->advance(1s);
        // The first request wakes the thread; the second is answered after a full turn.
        (void)shell::recorder::request_status(handle);
        auto status = shell::recorder::request_status(handle);
        const double took = capture_bench_ms(std::chrono::steady_clock::now() - begin);
        if (!status || !status->active || status->saved_bytes <= saved) {
            state.SkipWithError("the turn did not commit the second of audio");
            break;
        }
        saved = status->saved_bytes;
        turns.push_back(took);
        state.SetIterationTime(took / 1000);
    }
    (void)shell::recorder::request_stop(handle);
    handle = {};
    done.wait();
    state.counters["worst_turn_ms"] = turns.empty() ? 0 : *std::max_element(turns.begin(), turns.end());
    state.counters["median_turn_ms"] = capture_bench_median(turns);
    state.counters["goal_worst_turn_below_ms"] = goal_ms;
    state.counters["audio_s"] = static_cast<double>(turns.size());
}

// A recording with `seconds` of audio appended and committed, as the recorder leaves it.
std::optional<storage::RecordingSession> capture_bench_recording(const storage::NativeStore& store, std::uint32_t rate,
                                                                 std::size_t seconds) {
    auto session = storage::create_recording(store, base::Uuid::random_v4(), "en", rate, 1);
    if (!session) return std::nullopt;
    const auto second = capture_bench_samples(rate, 7);
    for (std::size_t i = 0; i < seconds; ++i)
        if (!session->append(second)) return std::nullopt;
    if (!session->commit()) return std::nullopt;
    return std::move(*session);
}

void commit_at_sixty_minutes_against_one(benchmark::State& state) {
    // 16 kHz mono keeps the hour at 115 MB of audio (and as much prepared audio); the commit's
    // cost would not depend on the rate either way.
    constexpr std::uint32_t rate = 16000;
    constexpr double goal_ratio = 1.2;
    CaptureBenchFolder folder;
    auto store = storage::open_native_store(folder.path / "native-recordings");
    if (!store) {
        state.SkipWithError("the store folder cannot be made");
        return;
    }
    auto short_one = capture_bench_recording(*store, rate, 60);
    auto long_one = capture_bench_recording(*store, rate, 3600);
    if (!short_one || !long_one) {
        state.SkipWithError("the recordings cannot be written");
        return;
    }
    const auto second = capture_bench_samples(rate, 11);
    std::vector<double> short_commits;
    std::vector<double> long_commits;
    for (auto _ : state) {
        double total = 0;
        for (auto* session : {&*short_one, &*long_one}) {
            if (!session->append(second)) {
                state.SkipWithError("an append failed");
                return;
            }
            const auto begin = std::chrono::steady_clock::now();
            const bool committed = static_cast<bool>(session->commit());
            const double took = capture_bench_ms(std::chrono::steady_clock::now() - begin);
            if (!committed) {
                state.SkipWithError("a commit failed");
                return;
            }
            (session == &*short_one ? short_commits : long_commits).push_back(took);
            total += took;
        }
        state.SetIterationTime(total / 1000);
    }
    const double at_one = capture_bench_median(short_commits);
    const double at_sixty = capture_bench_median(long_commits);
    state.counters["commit_1min_ms"] = at_one;
    state.counters["commit_60min_ms"] = at_sixty;
    state.counters["ratio_60_to_1"] = at_one > 0 ? at_sixty / at_one : 0;
    state.counters["goal_ratio_at_most"] = goal_ratio;
}

constexpr int capture_bench_folders = 10'000;

// 10,000 finished recordings, written once for both listing benchmarks: plain writes, since only
// reading them is measured.
const fs::path& capture_bench_listed_store() {
    static CaptureBenchFolder folder;
    static const fs::path store = [] {
        const fs::path path = folder.path / "native-recordings";
        fs::create_directories(path);
        for (int i = 0; i < capture_bench_folders; ++i) {
            storage::Recording record{base::Uuid::random_v4(),
                                      1'700'000'000'000ull + static_cast<std::uint64_t>(i) * 7919 % 100'000,
                                      "en",
                                      12'000,
                                      80 + 384'000,
                                      "audio/wav",
                                      std::string(storage::capture_state_complete),
                                      13,
                                      16000,
                                      1};
            const fs::path dir = path / record.id.to_string();
            fs::create_directory(dir);
            const std::string text = json_records::to_compact(record);
            const int fd = ::open((dir / "recording.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
            ::close(fd);
        }
        return path;
    }();
    return store;
}

void list_ten_thousand_recordings(benchmark::State& state) {
    const storage::NativeStore store{capture_bench_listed_store()};
    for (auto _ : state) {
        auto records = storage::list_recordings(store, nullptr);
        if (!records || records->size() != static_cast<std::size_t>(capture_bench_folders)) {
            state.SkipWithError("the listing did not return every recording");
            return;
        }
        benchmark::DoNotOptimize(records->data());
    }
    state.counters["folders"] = capture_bench_folders;
    state.counters["goal_below_s"] = 1.0;
}

void cat_ten_thousand_records(benchmark::State& state) {
    bench::cat_json_files(state, capture_bench_listed_store(), capture_bench_folders);
}

}  // namespace

BENCHMARK(worst_recorder_turn)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(commit_at_sixty_minutes_against_one)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(list_ten_thousand_recordings)->Unit(benchmark::kMillisecond);
BENCHMARK(cat_ten_thousand_records)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
