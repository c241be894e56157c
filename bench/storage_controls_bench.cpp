// The storage controls' costs on a real file system (TMPDIR, else /tmp), each beside its baseline:
//   preview/history:{0,1}   the storage preview's gathering over 10,000 saved recordings with one job
//                           each (goal: within 2x of list_job_files below)
//   list_job_files          one listing of the same 10,000 jobs
//   usage_status            the storage usage walk of Data, State and Models over 100,000 files (goal:
//                           within 1.5x of du_sb below)
//   du_sb                   `du -sb` of the same three folders
// Goals are read off the output; nothing here asserts them.
#include "jobs/disk.h"
#include "jobs/records.h"
#include "jobs/runtime.h"
#include "json_records/records.h"
#include "limits/setting.h"
#include "limits/storage.h"
#include "recordings/records.h"
#include "runtime/runtime.h"
#include "shell/storage_controls/storage_controls.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int recording_count = 10'000;
constexpr int file_count = 100'000;
constexpr std::uint64_t created_ms = 1'700'000'000'000;

void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct PreviewTree {
    PreviewTree() {
        std::string pattern = (fs::temp_directory_path() / "storage-controls-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        const auto data = root / "Data";
        fs::create_directories(data / "recordings");
        fs::create_directories(data / "jobs");
        for (int i = 0; i < recording_count; ++i) {
            recordings::Recording record;
            record.metadata = recordings::RecordingMetadata{base::Uuid::random_v4(), created_ms + i, "audio/wav", 3280, 100,
                                                            providers::InputLanguage::en, recordings::CaptureState::complete};
            record.audio = recordings::Saved{};
            const auto folder = data / "recordings" / record.metadata.id.to_string();
            fs::create_directory(folder);
            put(folder / "recording.json", json_records::to_compact(record));
            put(folder / "audio", std::string(3280, 'a'));

            jobs::Job job;
            job.id = base::Uuid::random_v4();
            job.request.recording_id = record.metadata.id;
            job.request.idempotency_key = base::Uuid::random_v4();
            job.request.options.selection = {providers::ProviderId::local, "base"};
            job.created_at_ms = created_ms + i;
            job.updated_at_ms = job.created_at_ms;
            job.status = jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "failed", false)};
            put(data / "jobs" / (job.id.to_string() + ".json"), json_records::to_compact(job));
        }
        env.set("TAMBLE_DATA_DIR", data.string());
        jobs::runtime::StartOptions options;
        options.env = &env;
        options.installation = desktop_settings::Installation{};
        options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        options.run_worker = false;
        auto opened = rt::block_on(runtime, jobs::runtime::open_runtime(std::move(options)));
        if (!opened) std::abort();
        api = *opened;
    }
    ~PreviewTree() {
        api.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    limits::setting::MapEnvironment env;
    rt::Runtime runtime{2};
    jobs::runtime::RuntimeHandle api;
};

PreviewTree& preview_tree() {
    static PreviewTree instance;
    return instance;
}

void preview(benchmark::State& state) {
    auto& tree = preview_tree();
    const bool history = state.range(0) != 0;
    const std::vector<storage::Recording> captures;
    for (auto _ : state) {
        auto gathered = rt::block_on(tree.runtime, shell::storage_controls::gather_preview(*tree.api, captures,
                                                                                           created_ms + recording_count, history));
        if (!gathered || gathered->recordings != recording_count || gathered->jobs != recording_count)
            state.SkipWithError("unexpected preview");
    }
    state.SetItemsProcessed(state.iterations() * recording_count);
}
BENCHMARK(preview)->Arg(0)->Arg(1)->ArgName("history")->Unit(benchmark::kMillisecond)->UseRealTime();

void list_job_files(benchmark::State& state) {
    auto& tree = preview_tree();
    for (auto _ : state) {
        auto listed = rt::block_on(tree.runtime, jobs::disk::list_job_files(tree.api->jobs->jobs_dir()));
        if (!listed || listed->size() != recording_count) state.SkipWithError("unexpected listing");
    }
    state.SetItemsProcessed(state.iterations() * recording_count);
}
BENCHMARK(list_job_files)->Unit(benchmark::kMillisecond)->UseRealTime();

// Data, State and Models with 100,000 small files between them.
struct UsageTree {
    UsageTree() {
        std::string pattern = (fs::temp_directory_path() / "storage-usage-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        const char* tops[] = {"Data", "State", "Models"};
        for (int f = 0; f < file_count; ++f) {
            const auto folder = root / tops[f % 3] / ("folder" + std::to_string(f / 300));
            if (f % 300 < 3) fs::create_directories(folder);
            put(folder / ("file" + std::to_string(f)), "0123456789");
        }
    }
    ~UsageTree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

UsageTree& usage_tree() {
    static UsageTree instance;
    return instance;
}

void usage_status(benchmark::State& state) {
    auto& tree = usage_tree();
    rt::Runtime runtime(1);
    auto ledger = limits::storage::StorageLedger::create(tree.root / "Data", limits::setting::Limits{});
    for (auto _ : state) {
        auto usage = rt::block_on(runtime, limits::storage::usage_status(ledger, tree.root / "Data", tree.root / "State",
                                                                         tree.root / "Models"));
        if (!usage || usage->data_bytes == 0) state.SkipWithError("unexpected usage");
    }
    state.SetItemsProcessed(state.iterations() * file_count);
}
BENCHMARK(usage_status)->Unit(benchmark::kMillisecond)->UseRealTime();

void du_sb(benchmark::State& state) {
    auto& tree = usage_tree();
    const auto root = tree.root.string();
    const std::string command = "du -sb '" + root + "/Data' '" + root + "/State' '" + root + "/Models' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
    state.SetItemsProcessed(state.iterations() * file_count);
}
BENCHMARK(du_sb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
