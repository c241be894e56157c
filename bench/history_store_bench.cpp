// The transcript-history store: a page of 20 live entries at 1k and at 100k rows (goal: the large
// store at most 2x the small one), a write of 1,000 changed keys against a write of one (goal: at
// most 5x: one transaction and one commit each), and a load served by the document cache against
// a cold load from the database (goal: the cached one at least 100x faster).
#include <benchmark/benchmark.h>

#include "account_sync/history_disk.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace hd = account_sync::history_disk;
namespace fs = std::filesystem;

base::Uuid row_id(std::uint32_t n) {
    base::Uuid out;
    out.bytes[6] = 0x40;
    out.bytes[8] = 0x80;
    for (int i = 0; i < 4; ++i) out.bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return out;
}

hd::Value transcript(std::uint32_t n, std::uint64_t version) {
    return hd::Value{{"id", row_id(n).to_string()},
                     {"category", "transcripts"},
                     {"revision", version},
                     {"content",
                      {{"state", "live"},
                       {"data",
                        {{"kind", "original"},
                         {"text", "A dictated sentence of ordinary length, number " + std::to_string(n)},
                         {"recorded_at_ms", 1700000000000u + n}}}}}};
}

fs::path scratch() {
    static const fs::path root = [] {
        char pattern[] = "/tmp/history-store-bench-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        return fs::path(pattern);
    }();
    return root;
}

// A sync-state document holding `rows` live transcripts, built once per size.
fs::path store_with(std::uint32_t rows) {
    static std::map<std::uint32_t, fs::path> built;
    if (auto found = built.find(rows); found != built.end()) return found->second;
    const auto json = scratch() / ("rows-" + std::to_string(rows)) / "history.json";
    hd::DocumentCache<hd::State> cache;
    auto loaded = hd::load_state(cache, json);
    if (!loaded) std::abort();
    loaded->dirty = true;
    for (std::uint32_t n = 0; n < rows; ++n) loaded->document().rows.insert(row_id(n), transcript(n, 1));
    if (!hd::write_entries(*loaded)) std::abort();
    built.emplace(rows, json);
    return json;
}

void BM_LivePage(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    const auto json = store_with(rows);
    const auto after = row_id(rows / 2);  // a page from the middle of the store
    for (auto _ : state) {
        auto page = hd::live_entries_after(json, hd::state_fields, "rows", after, 20);
        if (!page || page->values.size() != 20) state.SkipWithError("page failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_LivePage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_WriteChangedKeys(benchmark::State& state) {
    const auto keys = static_cast<std::uint32_t>(state.range(0));
    const auto json = store_with(1000);
    hd::DocumentCache<hd::State> cache;
    std::uint64_t version = 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto loaded = hd::load_state(cache, json);
        if (!loaded) state.SkipWithError("load failed");
        loaded->dirty = true;
        ++version;
        for (std::uint32_t n = 0; n < keys; ++n) loaded->document().rows.insert(row_id(n), transcript(n, version));
        state.ResumeTiming();
        if (!hd::write_entries(*loaded)) state.SkipWithError("write failed");
    }
    state.counters["keys"] = keys;
}
BENCHMARK(BM_WriteChangedKeys)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LoadCold(benchmark::State& state) {
    const auto json = store_with(1000);
    hd::DocumentCache<hd::State> cache;
    for (auto _ : state) {
        auto loaded = hd::load_state(cache, json);
        if (!loaded) state.SkipWithError("load failed");
        loaded->dirty = true;  // dropped at release: the next load reads the database
    }
}
BENCHMARK(BM_LoadCold)->Unit(benchmark::kMicrosecond);

void BM_LoadCached(benchmark::State& state) {
    const auto json = store_with(1000);
    hd::DocumentCache<hd::State> cache;
    {
        auto first = hd::load_state(cache, json);  // fills the cache at release
        if (!first) state.SkipWithError("load failed");
    }
    for (auto _ : state) {
        auto loaded = hd::load_state(cache, json);
        if (!loaded) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded->document().rows.entries().size());
    }
}
BENCHMARK(BM_LoadCached)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(scratch());
    return 0;
}
