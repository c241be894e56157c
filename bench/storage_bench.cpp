// Storage accounting and latency marks: the costs on the paths that every write and every
// dictation pay.
//   latency_mark/threads:N         one mark on the process-wide trace table (own recording per thread)
//   latency_mark_shared/threads:N  the same, every thread on one recording
//   quick_reservation              reserve + release granted from cached figures (items = reservations)
//   measured_reservation           reserve + release that must walk a 50,000-entry data directory
//   walk_usage                     the walk alone over that tree (items = entries)
#include "latency/trace.h"
#include "limits/storage.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using limits::storage::StorageLedger;

base::Uuid recording(int n) {
    base::Uuid id;
    id.bytes[0] = 0x42;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

void latency_mark(benchmark::State& state) {
    const auto id = recording(state.thread_index());
    for (auto _ : state) latency::mark(id, "paste_sent");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(latency_mark)->Threads(1)->Threads(8)->UseRealTime();

void latency_mark_shared(benchmark::State& state) {
    const auto id = recording(200);
    for (auto _ : state) latency::mark(id, "paste_sent");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(latency_mark_shared)->Threads(1)->Threads(8)->UseRealTime();

// A data directory of 500 folders with 99 files each: 50,000 entries.
struct Tree {
    Tree() {
        std::string pattern = (fs::temp_directory_path() / "storage-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = fs::path(pattern) / "Data";
        for (int d = 0; d < 500; ++d) {
            const fs::path folder = root / ("folder" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 99; ++f) std::ofstream(folder / ("file" + std::to_string(f))) << "0123456789";
        }
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root.parent_path(), ignored);
    }
    fs::path root;
    static constexpr std::uint64_t entries = 50'000;
};

Tree& tree() {
    static Tree instance;
    return instance;
}

rt::Task<bool> reserve_batch(std::shared_ptr<StorageLedger> ledger, fs::path dir, int count) {
    for (int i = 0; i < count; ++i) {
        auto granted = co_await limits::storage::reserve(ledger, dir, dir / ("item" + std::to_string(i)), 4096);
        if (!granted) co_return false;
    }
    co_return true;
}

void quick_reservation(benchmark::State& state) {
    rt::Runtime runtime(1);
    const fs::path data = "/bench/Data";
    limits::storage::LedgerServices services;
    services.measure = [](std::vector<fs::path> roots, std::optional<fs::path>) -> api::Result<limits::storage::StorageUsage> {
        limits::storage::StorageUsage usage;
        for (const auto& root : roots) usage.per_root[limits::storage::normal_path(root)] = {1'000'000, 1'000};
        return usage;
    };
    limits::setting::Limits limits;
    limits.max_storage_entries = ~std::uint64_t{0};
    limits.storage_bytes = ~std::uint64_t{0};
    limits.device_storage_bytes = ~std::uint64_t{0};
    auto ledger = StorageLedger::create(data, limits, std::move(services));
    // The first reservation measures; every later one is decided from the cached figures.
    if (!rt::block_on(runtime, reserve_batch(ledger, data, 1))) state.SkipWithError("first reservation refused");
    constexpr int batch = 1000;
    for (auto _ : state)
        if (!rt::block_on(runtime, reserve_batch(ledger, data, batch))) state.SkipWithError("refused");
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(quick_reservation)->Unit(benchmark::kMicrosecond)->UseRealTime();

void measured_reservation(benchmark::State& state) {
    rt::Runtime runtime(1);
    limits::setting::Limits limits;
    // 4 entries more than the tree: the quick check always refuses, the walk always grants.
    limits.max_storage_entries = Tree::entries + 4;
    auto ledger = StorageLedger::create(tree().root, limits);
    for (auto _ : state)
        if (!rt::block_on(runtime, reserve_batch(ledger, tree().root, 1))) state.SkipWithError("refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(measured_reservation)->Unit(benchmark::kMillisecond)->UseRealTime();

void walk_usage(benchmark::State& state) {
    for (auto _ : state) {
        auto usage = limits::storage::walk_usage({tree().root}, tree().root);
        if (!usage || usage->find(tree().root)->entries != Tree::entries) state.SkipWithError("unexpected walk");
        benchmark::DoNotOptimize(usage);
    }
    state.SetItemsProcessed(state.iterations() * Tree::entries);
}
BENCHMARK(walk_usage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
