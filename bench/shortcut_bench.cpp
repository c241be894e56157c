// The keyboard observer's per-key work against its baseline, in the same run:
// - chord_update: ChordTracker::update for a key-down and its key-up of a key outside the chord
//   while the two-key chord is held (the common case: typing while nothing is watched changes no
//   chord), the tracker's whole cost per observed key pair;
// - set_insert: a std::set<uint32_t> insert and erase of the same key, the floor of any tracker
//   that remembers which keys are down. Goal: chord_update at most 3x set_insert.
// The key-press to posted `tamble-command` and last-key-up to stop latencies need the X11
// observer and grab on a display, and are measured there.
#include "shell/shortcut/chord.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

constexpr std::uint32_t bench_typed_key = 256 + 38;

void chord_update(benchmark::State& state) {
    shell::input::ChordTracker tracker;
    const std::vector<std::uint32_t> chord{17, 91};
    tracker.update(17, true, chord);
    tracker.update(91, true, chord);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker.update(bench_typed_key, true, chord));
        benchmark::DoNotOptimize(tracker.update(bench_typed_key, false, chord));
    }
}
BENCHMARK(chord_update);

void set_insert(benchmark::State& state) {
    std::set<std::uint32_t> down{17, 91};
    for (auto _ : state) {
        benchmark::DoNotOptimize(down.insert(bench_typed_key));
        benchmark::DoNotOptimize(down.erase(bench_typed_key));
    }
}
BENCHMARK(set_insert);

}  // namespace

BENCHMARK_MAIN();
