#pragma once
// What several benchmarks measure the same way: the process's peak resident set, and `cat` of a
// folder's JSON files as the baseline for reading them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// The peak resident set of the process in KiB (VmHWM), and its reset to the current size.
inline long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Every *.json file below `folder` read by `cat`, in one process over all of them.
inline void cat_json_files(benchmark::State& state, const std::filesystem::path& folder, int files) {
    const std::string command = "find '" + folder.string() + "' -name '*.json' -exec cat {} + > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
    state.counters["files"] = files;
}

}  // namespace bench
