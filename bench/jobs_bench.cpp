// The job store's costs on the temporary folder's file system (TMPDIR, else /tmp):
// - update_job of a succeeded job whose result holds a 1 KiB or a 1 MiB transcript (re-read,
//   decode, status check, encode, durable write, index, announcements), next to the bare durable
//   write of a record of the same size in the same run: both are bound by fsync;
// - an index rebuild over 10,000 job files (a fresh store's first index operation), with the peak
//   resident memory it reached, next to `cat` of the same files in the same run.
// Run: jobs_bench --benchmark_enable_random_interleaving=true
#include "jobs/disk.h"
#include "json_records/records.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int index_files = 10'000;

struct Folder {
    fs::path path;
    explicit Folder(std::string_view name) {
        std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
        fs::create_directories(path / "jobs");
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

rt::Runtime& runtime() {
    static rt::Runtime shared(2);
    return shared;
}

base::Uuid numbered(std::uint32_t n) {
    base::Uuid id = base::Uuid::random_v4();
    id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

jobs::Job succeeded_job(const base::Uuid& id, std::size_t text_bytes) {
    jobs::Job job;
    job.id = id;
    job.request.recording_id = base::Uuid::random_v4();
    job.request.idempotency_key = base::Uuid::random_v4();
    job.request.options.selection = {providers::ProviderId::openai, "whisper-1"};
    job.created_at_ms = 1'700'000'000'000;
    job.updated_at_ms = job.created_at_ms;
    providers::Transcript transcript;
    transcript.raw_text.assign(text_bytes, 'x');
    transcript.selection = job.request.options.selection;
    job.status = jobs::Succeeded{jobs::TranscriptionResult{std::move(transcript), cleanup::ResultOff{}}};
    job.recovery = jobs::RecognitionRecovery{1, std::nullopt, false, false, {}};
    return job;
}

void put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

jobs::disk::JobStoreConfig bench_config(const fs::path& data_dir) {
    jobs::disk::JobStoreConfig config;
    config.jobs_dir = data_dir / "jobs";
    config.latency = nullptr;
    config.diagnostics = nullptr;
    return config;
}

// The argument is the transcript size in bytes. Each iteration changes the job's cleanup state,
// the one change a finished job may still take, so every update writes the whole record.
void update_job(benchmark::State& state) {
    Folder folder("jobs-bench-update");
    const std::size_t text = static_cast<std::size_t>(state.range(0));
    const auto job = succeeded_job(numbered(1), text);
    put(folder.path / "jobs" / (job.id.to_string() + ".json"), json_records::to_compact(job));
    auto store = std::make_shared<jobs::disk::JobStore>(bench_config(folder.path));
    auto base_result = std::get<jobs::Succeeded>(job.status).result;

    std::uint64_t round = 0;
    for (auto _ : state) {
        auto result = base_result;
        if (++round % 2 == 1) result.cleanup = cleanup::ResultPending{};
        auto saved = rt::block_on(runtime(), store->update_status(job.id, jobs::Succeeded{std::move(result)}));
        if (!saved) state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["record_bytes"] = static_cast<double>(json_records::to_compact(job).size());
}
BENCHMARK(update_job)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// The durable write alone, of a record of the same size.
void durable_write(benchmark::State& state) {
    Folder folder("jobs-bench-write");
    const auto job = succeeded_job(numbered(1), static_cast<std::size_t>(state.range(0)));
    const std::string bytes = json_records::to_compact(job);
    const auto target = folder.path / "jobs" / (job.id.to_string() + ".json");
    for (auto _ : state) {
        auto written = rt::block_on(runtime(), recordings::disk::write_bytes_atomic(target, bytes));
        if (!written) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(durable_write)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 typical job files (a 1 KiB transcript each), written once per process.
Folder& index_folder() {
    static Folder folder = [] {
        Folder made("jobs-bench-index");
        for (int i = 0; i < index_files; ++i) {
            auto job = succeeded_job(numbered(static_cast<std::uint32_t>(i)), 1024);
            job.created_at_ms += static_cast<std::uint64_t>(i);
            put(made.path / "jobs" / (job.id.to_string() + ".json"), json_records::to_compact(job));
        }
        return made;
    }();
    return folder;
}

using bench::peak_rss_kib;
using bench::reset_peak_rss;

void index_rebuild_10000(benchmark::State& state) {
    const auto& folder = index_folder();
    long peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const long before = peak_rss_kib();
        auto store = std::make_shared<jobs::disk::JobStore>(bench_config(folder.path));
        auto loaded = rt::block_on(runtime(), store->succeeded_job_ids());
        if (!loaded || loaded->size() != index_files) state.SkipWithError("rebuild failed");
        peak = std::max(peak, peak_rss_kib() - before);
    }
    state.counters["files"] = index_files;
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak);
}
BENCHMARK(index_rebuild_10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same files read by `cat`, in one process over all of them.
void cat_10000(benchmark::State& state) { bench::cat_json_files(state, index_folder().path / "jobs", index_files); }
BENCHMARK(cat_10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
