// The job runtime's opening on the temporary folder's file system (TMPDIR, else /tmp), over a data
// directory with 10,000 job files (a 1 KiB transcript each):
// - first_answer_10000: from the first request to its answer, GET /api/v1/jobs/{id} through the
//   API's router on a fresh runtime cell, so the request pays the whole opening (lock, folders,
//   recording sweep, index load with at most 8 reads in flight, recovery); with the peak
//   resident memory the opening added and the most file descriptors open at once (sampled);
// - cat_10000: `cat` of the same files in one process, in the same run.
// The worker is not started: its first pass is not part of the first answer.
// Run: runtime_bench --benchmark_enable_random_interleaving=true
#include "http/test_client.h"
#include "jobs/routes.h"
#include "jobs/runtime.h"
#include "jobs/runtime_routes.h"
#include "json_records/records.h"
#include "lib/router.h"
#include "runtime/runtime.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int job_files = 10'000;

struct Folder {
    fs::path path;
    base::Uuid probe;  // the job the first request reads
    explicit Folder(std::string_view name) {
        std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = fs::path(pattern) / "Data";
        fs::create_directories(path / "jobs");
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path.parent_path(), ignored);
    }
};

rt::Runtime& runtime() {
    static rt::Runtime shared(4);
    return shared;
}

jobs::Job succeeded_job(std::uint32_t n) {
    jobs::Job job;
    job.id = base::Uuid::random_v4();
    job.request.recording_id = base::Uuid::random_v4();
    job.request.idempotency_key = base::Uuid::random_v4();
    job.request.options.selection = {providers::ProviderId::local, "base"};
    job.created_at_ms = 1'700'000'000'000 + n;
    job.updated_at_ms = job.created_at_ms;
    providers::Transcript transcript;
    transcript.raw_text.assign(1024, 'x');
    transcript.selection = job.request.options.selection;
    job.status = jobs::Succeeded{jobs::TranscriptionResult{std::move(transcript), cleanup::ResultOff{}}};
    job.recovery = jobs::RecognitionRecovery{1, std::nullopt, false, false, {}};
    return job;
}

Folder& data_folder() {
    static Folder folder = [] {
        Folder made("runtime-bench");
        for (int i = 0; i < job_files; ++i) {
            const auto job = succeeded_job(static_cast<std::uint32_t>(i));
            if (i == job_files / 2) made.probe = job.id;
            std::ofstream out(made.path / "jobs" / (job.id.to_string() + ".json"), std::ios::binary);
            out << json_records::to_compact(job);
        }
        return made;
    }();
    return folder;
}

using bench::peak_rss_kib;
using bench::reset_peak_rss;

int open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count - 3;  // ".", ".." and the listing's own descriptor
}

// Samples the open descriptors on a thread of its own while it lives.
class DescriptorSampler {
public:
    DescriptorSampler() : peak_(open_descriptors()) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const int now = open_descriptors();
                int seen = peak_.load();
                while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    int stop() {
        stop_.store(true);
        thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_;
    std::thread thread_;
};

void first_answer_10000(benchmark::State& state) {
    auto& folder = data_folder();
    limits::setting::MapEnvironment env{{"TAMBLE_DATA_DIR", folder.path.string()}};
    const std::string target = "/api/v1/jobs/" + folder.probe.to_string();
    long peak_rss = 0;
    int peak_fds = 0;
    int baseline_fds = 0;
    for (auto _ : state) {
        jobs::runtime::StartOptions options;
        options.env = &env;
        options.installation = desktop_settings::Installation{};
        options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        options.run_worker = false;
        options.diagnostics = nullptr;
        auto cell = std::make_unique<jobs::runtime::RuntimeCell>(std::move(options));
        jobs::runtime::Getter getter = [&cell] { return cell->get(); };
        lib::ModuleRouters modules;
        modules.jobs = jobs::router(jobs::runtime::job_routes_access(getter));
        lib::RouterServices services;
        services.env = &env;
        http::TestClient client(lib::api_router(runtime().executor(), std::move(modules), std::move(services)),
                                runtime().executor());

        reset_peak_rss();
        const long rss_before = peak_rss_kib();
        baseline_fds = open_descriptors();
        DescriptorSampler sampler;
        const auto start = std::chrono::steady_clock::now();
        const auto answer = client.get(target);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        peak_fds = std::max(peak_fds, sampler.stop());
        peak_rss = std::max(peak_rss, peak_rss_kib() - rss_before);
        if (answer.status != 200) state.SkipWithError("the first request failed");
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        cell.reset();  // the data lock goes with the runtime
    }
    state.counters["files"] = job_files;
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss);
    state.counters["peak_open_fds"] = peak_fds;
    state.counters["fds_before"] = baseline_fds;
}
BENCHMARK(first_answer_10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same files read by `cat`, in one process over all of them.
void cat_10000(benchmark::State& state) { bench::cat_json_files(state, data_folder().path / "jobs", job_files); }
BENCHMARK(cat_10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
