// What the status relay costs while nothing happens: the real recorder thread asked ten times a
// second (on the in-memory sound server, no microphone open), the capture status encoded and posted
// to the main loop, the model state every fifth cycle, no dictation. Measured as the process's CPU
// time over a few seconds with the relay running, against the same program without the relay
// (recorder thread, runtime and main loop idle).
// Goal: the relay adds at most 1 % of one core. Goals are counters of the output; nothing here
// asserts them.
// Run: status_relay_bench
#include "fake_audio.h"
#include "fake_shell.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "shell/app.h"
#include "shell/capture/recorder.h"
#include "shell/capture/store.h"
#include "shell/relay/status_relay.h"
#include "shell/state.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto relay_bench_span = 4s;

double relay_bench_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The program's idle parts: a recorder thread, the runtime, and a main loop that runs what is
// posted to it.
struct RelayBenchProgram {
    RelayBenchProgram() {
        std::string pattern = (fs::temp_directory_path() / "relay-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        auto store = storage::open_native_store(folder / "native-recordings");
        if (!store) std::abort();
        auto audio = std::make_shared<platform::testing::FakeAudio>();
        audio->add_source({platform::audio::Source{"mic", "Mic"},
                           platform::audio::StreamConfig{16000, 1, platform::audio::SampleFormat::s16}});
        audio->set_default("mic");
        shell::recorder::RecorderOptions options;
        options.store = *store;
        options.connect = platform::testing::connect_to(audio);
        options.on_exit = [ended = ended] { ended->set_value(); };
        auto shell = std::make_shared<shell::Shell>();
        shell->root = folder;
        shell->recorder = shell::recorder::spawn(std::move(options));
        app.shell = &fake;
        app.state.manage(shell);
        for (const char* label : {"main", "overlay"}) (void)fake.create_window({.label = label});
        main_loop = std::thread([this] {
            while (!stopping.load()) {
                fake.run_posted();
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~RelayBenchProgram() {
        runtime.stop();
        stopping = true;
        main_loop.join();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    shell::relay::StatusSources sources() {
        shell::relay::StatusSources sources;
        sources.capture_status = [recorder = app.state.try_get<shell::Shell>()->recorder] {
            return shell::recorder::request_status(recorder);
        };
        sources.model_state = []() -> rt::Task<std::optional<std::string>> {
            co_return std::optional<std::string>(
                R"({"worker":{"state":"idle"},"weights":{"state":"installed","bytes":1,"sha256":"00","verified_at_ms":1,"origin":"catalog"}})");
        };
        return sources;
    }

    fs::path folder;
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
    rt::Runtime runtime{2};
    platform::testing::FakeApplication fake;
    shell::App app{runtime.executor(), shell::AppContext{}};
    std::atomic<bool> stopping{false};
    std::thread main_loop;
};

double relay_bench_cpu_percent(bool relay) {
    RelayBenchProgram program;
    if (relay) rt::spawn(program.app.executor, shell::relay::relay_status_events(program.app, program.sources()), "relay");
    std::this_thread::sleep_for(300ms);  // past the start-up of the threads
    const double before = relay_bench_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(relay_bench_span);
    const double used = relay_bench_cpu_seconds() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return 100.0 * used / wall;
}

void idle_status_relay(benchmark::State& state) {
    double baseline = 0, with_relay = 0;
    for (auto _ : state) {
        baseline = relay_bench_cpu_percent(false);
        with_relay = relay_bench_cpu_percent(true);
    }
    state.counters["baseline_cpu_percent"] = baseline;
    state.counters["relay_cpu_percent"] = with_relay;
    state.counters["added_cpu_percent"] = with_relay - baseline;
    state.counters["goal_added_cpu_percent_below"] = 1.0;
}
BENCHMARK(idle_status_relay)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
