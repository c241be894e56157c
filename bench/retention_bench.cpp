// The retention sweep of the modes folder and the plain punctuation of model text, each against the
// work it cannot avoid, in one run so that the figures compare:
// - the first sweep (no marker) over 5,000 job folders, each with its sealed live record, and the
//   5,000 erased snapshots of their recordings, against reading each of those files once
//   (goal: at most 1.5x);
// - a second sweep, with the marker of the first and job folders older than its hour, against the
//   same reads (goal: at most 5%);
// - normalize_punctuation of 10 MB of model-written text (dense with changed characters, and as
//   prose) against a copy of it (goal: at most 5x).
// Run: retention_bench --benchmark_enable_random_interleaving=true
#include "cleanup/modes/captured.h"
#include "cleanup/modes/retention.h"
#include "cleanup/modes/store.h"
#include "cleanup/text.h"
#include "jobs/disk.h"
#include "memory_jobs.h"
#include "json_records/records.h"
#include "platform/files.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace store = cleanup::modes::store;
namespace retention = cleanup::modes::retention;
using namespace cleanup::modes;

namespace {

constexpr int job_count = 5'000;

rt::Runtime& runtime() {
    static rt::Runtime r(2);
    return r;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void age(const fs::path& path, std::chrono::hours by) {
    const auto at = std::chrono::system_clock::now() - by;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(at);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A modes folder as a store leaves it after its runs: sealed live records, erased snapshots.
struct Tree {
    fs::path dir;
    std::shared_ptr<store::ModeStore> modes;
    std::vector<fs::path> files;

    Tree() {
        std::string pattern = (fs::temp_directory_path() / "retention-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto jobs = std::make_shared<jobs::testing::MemoryJobs>();
        modes = std::make_shared<store::ModeStore>();
        modes->root = dir / "modes";
        modes->jobs = jobs;
        store::fill_standins(modes->neighbours);
        fs::create_directories(modes->root / "captures");
        auto profile = store::default_settings().profiles[1];
        for (int i = 0; i < job_count; ++i) {
            jobs::Job job;
            job.id = base::Uuid::random_v4();
            job.request.recording_id = base::Uuid::random_v4();
            jobs->put(job);
            ProcessingAttempt attempt;
            attempt.id = attempt.job_id = job.id;
            attempt.profile = profile;
            attempt.request.operation_id = job.id;
            attempt.request.profile_id = profile.id;
            attempt.request.profile_revision = profile.revision;
            attempt.raw_text = attempt.input_text = "we need to send the report to dana before friday";
            attempt.state = AttemptSucceeded{"We need to send the report to Dana before Friday."};
            (void)captured::seal_request(attempt);
            const fs::path folder = modes->job_dir(job.id);
            fs::create_directories(folder);
            files.push_back(modes->record_path(job.id, job.id));
            write(files.back(), json_records::to_compact(attempt));
            age(folder, std::chrono::hours(3));
            files.push_back(captured::snapshot_path(*modes, job.request.recording_id));
            write(files.back(), json_records::to_compact(CapturedMode{job.request.recording_id, profile, {}, true, false}));
        }
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_read_each_file(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& file : t.files) {
            auto read = platform::files::read_file(file);
            if (!read) state.SkipWithError("read failed");
            bytes += read ? read->size() : 0;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["files"] = static_cast<double>(t.files.size());
}

void BM_first_sweep(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(t.modes->root / retention::marker_name);
        state.ResumeTiming();
        auto swept = rt::block_on(runtime(), retention::sweep(*t.modes));
        if (!swept) state.SkipWithError(swept.error().message.c_str());
    }
}

void BM_second_sweep(benchmark::State& state) {
    auto& t = tree();
    (void)rt::block_on(runtime(), retention::sweep(*t.modes));
    for (auto _ : state) {
        auto swept = rt::block_on(runtime(), retention::sweep(*t.modes));
        if (!swept) state.SkipWithError(swept.error().message.c_str());
    }
}

// Dense: five changed characters in every hundred bytes.
const std::string dense_piece =
    "We shipped it \xE2\x80\x94 finally. The 2019\xE2\x80\x93" "2021 numbers don\xE2\x80\x99t lie; "
    "a non\xE2\x80\x91" "breaking change \xE2\x80\x93 nothing else.\n\xE2\x80\x94 next item\n";
// Prose as a model writes it: a dash and an apostrophe in a paragraph, one curly quote pair.
const std::string prose_piece =
    "Thanks for the notes on the quarterly plan. I went through the budget section again and the "
    "numbers look right to me \xE2\x80\x94 the travel line is a little high, but we can talk about "
    "that on Thursday. I\xE2\x80\x99ll send the revised draft to Dana before the end of the week, "
    "and she said \xE2\x80\x9C" "fine\xE2\x80\x9D to the new timeline.\n";

std::string model_text(std::size_t bytes, const std::string& piece = dense_piece) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

void BM_normalize_punctuation_10mb(benchmark::State& state) {
    const std::string text = model_text(10'000'000);
    for (auto _ : state) benchmark::DoNotOptimize(cleanup::text::normalize_punctuation(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_normalize_punctuation_prose_10mb(benchmark::State& state) {
    const std::string text = model_text(10'000'000, prose_piece);
    for (auto _ : state) benchmark::DoNotOptimize(cleanup::text::normalize_punctuation(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_copy_10mb(benchmark::State& state) {
    const std::string text = model_text(10'000'000);
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_read_each_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_sweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_second_sweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_normalize_punctuation_10mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_normalize_punctuation_prose_10mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_10mb)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
