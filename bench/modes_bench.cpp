// The mode store against the file work it is made of, on the temporary folder's file system:
// - save_settings of 100 profiles against write_json_atomic of the same document (goal: at most 3x);
// - read_processing of a job with 200 records against a plain read and parse of the same files
//   (goal: at most 2x);
// - the start of a Regular run against its two atomic writes, record and marker (goal: at most 2x).
// Each pair runs on the same runtime; compare the pairs' times.
// Run: modes_bench --benchmark_enable_random_interleaving=true
#include "cleanup/modes/store.h"
#include "jobs/disk.h"
#include "memory_jobs.h"
#include "json_records/records.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace store = cleanup::modes::store;
using cleanup::modes::ModeKind;

namespace {

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "modes-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

rt::Runtime& runtime() {
    static rt::Runtime r(2);
    return r;
}

std::shared_ptr<store::ModeStore> make_store(const fs::path& root, std::shared_ptr<jobs::testing::MemoryJobs> jobs) {
    auto made = std::make_shared<store::ModeStore>();
    made->root = root;
    fs::create_directories(root);
    made->jobs = std::move(jobs);
    store::fill_standins(made->neighbours);
    return made;
}

jobs::Job finished_job() {
    jobs::Job job;
    job.id = base::Uuid::random_v4();
    job.request.recording_id = base::Uuid::random_v4();
    jobs::Succeeded done;
    done.result.transcript.raw_text = "a dictated sentence of ordinary length, spoken once";
    job.status = std::move(done);
    return job;
}

cleanup::modes::ModeSettings hundred_profiles() {
    auto settings = store::default_settings();
    auto base = settings.profiles[1];
    base.text_model = providers::ModelSelection{providers::ProviderId::openai, "gpt-4o"};
    settings.profiles.clear();
    for (int i = 0; i < 100; ++i) {
        auto p = base;
        p.id = "mode-" + std::to_string(i);
        p.name = "Mode " + std::to_string(i);
        settings.profiles.push_back(p);
    }
    settings.active = settings.profiles[0].id;
    return settings;
}

void save_settings_100(benchmark::State& state) {
    Folder folder;
    auto modes = make_store(folder.path, std::make_shared<jobs::testing::MemoryJobs>());
    auto settings = hundred_profiles();
    for (auto _ : state) {
        auto saved = rt::block_on(runtime(), store::save_settings(*modes, settings));
        if (!saved) {
            state.SkipWithError("save failed");
            return;
        }
        settings.revision = saved->revision;
    }
}
BENCHMARK(save_settings_100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void write_json_atomic_100(benchmark::State& state) {
    Folder folder;
    const auto settings = hundred_profiles();
    const auto target = folder.path / "settings.json";
    for (auto _ : state) {
        auto written = rt::block_on(runtime(), recordings::disk::write_json_atomic(target, settings));
        if (!written) state.SkipWithError("write failed");
    }
}
BENCHMARK(write_json_atomic_100)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct RecordsFixture {
    Folder folder;
    std::shared_ptr<jobs::testing::MemoryJobs> jobs = std::make_shared<jobs::testing::MemoryJobs>();
    std::shared_ptr<store::ModeStore> modes = make_store(folder.path / "modes", jobs);
    jobs::Job job = finished_job();

    RecordsFixture() {
        jobs->put(job);
        const auto regular = store::default_settings().profiles[0];
        for (int i = 0; i < 200; ++i) {
            cleanup::modes::ProcessRequest request{base::Uuid::random_v4(), regular.id, regular.revision, {}};
            auto started = rt::block_on(runtime(), store::start_processing(modes, job.id, std::nullopt, request));
            if (!started) std::abort();
        }
    }
};

void read_processing_200(benchmark::State& state) {
    RecordsFixture fixture;
    for (auto _ : state) {
        auto records = rt::block_on(runtime(), store::read_processing(*fixture.modes, fixture.job.id));
        if (!records || records->size() != 200) state.SkipWithError("read failed");
    }
}
BENCHMARK(read_processing_200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void read_and_parse_200(benchmark::State& state) {
    RecordsFixture fixture;
    const auto dir = fixture.modes->job_dir(fixture.job.id);
    for (auto _ : state) {
        std::size_t read = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".json") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            auto record = json_records::read_bytes<cleanup::modes::ProcessingAttempt>(all.str());
            read += record ? 1 : 0;
        }
        if (read != 200) state.SkipWithError("parse failed");
    }
}
BENCHMARK(read_and_parse_200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void regular_start(benchmark::State& state) {
    Folder folder;
    auto jobs = std::make_shared<jobs::testing::MemoryJobs>();
    auto modes = make_store(folder.path / "modes", jobs);
    const auto job = finished_job();
    jobs->put(job);
    const auto regular = store::default_settings().profiles[0];
    for (auto _ : state) {
        cleanup::modes::ProcessRequest request{base::Uuid::random_v4(), regular.id, regular.revision, {}};
        auto started = rt::block_on(runtime(), store::start_processing(modes, job.id, std::nullopt, request));
        if (!started) state.SkipWithError("start failed");
    }
}
BENCHMARK(regular_start)->Unit(benchmark::kMicrosecond)->UseRealTime();

void two_atomic_writes(benchmark::State& state) {
    Folder folder;
    cleanup::modes::ProcessingAttempt record;
    record.profile = store::default_settings().profiles[0];
    record.raw_text = record.input_text = "a dictated sentence of ordinary length, spoken once";
    record.state = cleanup::modes::AttemptSucceeded{record.input_text};
    record.request_digest = std::string(64, 'a');
    const auto dir = folder.path / "job";
    fs::create_directories(dir);
    for (auto _ : state) {
        record.id = base::Uuid::random_v4();
        auto both = [&]() -> rt::Task<bool> {
            auto a = co_await recordings::disk::write_json_atomic(dir / (record.id.to_string() + ".json"), record);
            auto b = co_await recordings::disk::write_json_atomic(dir / "selected", record.id);
            co_return a && b;
        };
        if (!rt::block_on(runtime(), both())) state.SkipWithError("write failed");
    }
}
BENCHMARK(two_atomic_writes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
