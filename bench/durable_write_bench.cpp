// One durable 1 KiB record write through recordings::disk::write_atomic against the bare
// sequence it is made of (create, write, fsync, close, rename, fsync of the folder), in one run on
// one file system: the temporary folder (TMPDIR, else /tmp). Each repetition is one write, so the
// median over the repetitions is the p50 of a single write; the p90 is reported beside it.
// Run: durable_write_bench --benchmark_enable_random_interleaving=true
#include "recordings/disk.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int repetitions = 400;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "durable-write-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

// The program runs its executor on a few threads; a single-threaded one shows what the
// hand-over between the executor and the blocking pool costs apart from that.
rt::Runtime& runtime(std::int64_t threads) {
    static rt::Runtime one(1);
    static rt::Runtime two(2);
    return threads == 1 ? one : two;
}

std::string record() {
    std::string r = "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"text\":\"";
    r.append(1024 - r.size() - 2, 'x');
    r += "\"}";
    return r;
}

double percentile(const std::vector<double>& values, double p) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

rt::Task<double> timed_write(fs::path target, std::string content) {
    const auto start = std::chrono::steady_clock::now();
    auto written = co_await recordings::disk::write_bytes_atomic(std::move(target), std::move(content));
    const auto end = std::chrono::steady_clock::now();
    if (!written) std::abort();
    co_return std::chrono::duration<double>(end - start).count();
}

// Timed inside the runtime, so the handover from the benchmark thread is not counted.
// The argument is the number of executor threads.
void write_atomic_1kib(benchmark::State& state) {
    const auto target = folder().path / "through-write-atomic.json";
    const std::string content = record();
    auto& executor = runtime(state.range(0));
    for (auto _ : state) state.SetIterationTime(rt::block_on(executor, timed_write(target, content)));
}

void bare_sequence_1kib(benchmark::State& state) {
    const auto target = folder().path / "bare.json";
    const std::string content = record();
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto temporary = folder().path / ("bare." + std::to_string(n++) + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
            std::abort();
        const int dir = ::open(folder().path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) std::abort();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->Iterations(1)
        ->Repetitions(repetitions)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("p90", [](const std::vector<double>& v) { return percentile(v, 0.9); });
}

BENCHMARK(write_atomic_1kib)->Arg(1)->Arg(2)->Apply(configure);
BENCHMARK(bare_sequence_1kib)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    struct statfs fs_info {};
    ::statfs(folder().path.c_str(), &fs_info);
    char type[32];
    std::snprintf(type, sizeof type, "0x%lx", static_cast<unsigned long>(fs_info.f_type));
    benchmark::AddCustomContext("folder", folder().path.string());
    benchmark::AddCustomContext("file system magic", type);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
