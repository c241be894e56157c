// The polish checks on long spans, all in one run so that the figures compare:
// - rejection_reason on a 10 KB and on a 100 KB span pair whose rewrite passes every check (the
//   whole pipeline runs): linear work keeps the 100 KB pair within 15x the 10 KB one;
// - the same on 100 KB of spoken punctuation ("comma comma ..." kept as words, and "x comma y ..."
//   written as marks in place), which should stay within 3x the plain 100 KB pair;
// - repair_polish of 256 against 256 sentences with every fourth one changed, under 250 ms, with the
//   peak resident growth it reached (goal: under 32 MiB).
// Run: validation_bench --benchmark_enable_random_interleaving=true
#include "cleanup/validation/polish.h"
#include "cleanup/validation/repair.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using cleanup::validation::Formatting;
using cleanup::validation::PolishCheck;

const char* const sentence_words[] = {"we", "need", "to", "send", "the", "report", "to", "dana", "before", "friday",
                                      "and", "i", "will", "not", "forget", "it", "because", "it", "matters"};

// Sentences of the words above with a time each, up to `bytes`; the rewrite capitalises every
// sentence and writes "really" before "matters", so it differs from the source but passes.
std::pair<std::string, std::string> plain_pair(std::size_t bytes) {
    std::string source, polished;
    for (std::size_t k = 0; source.size() < bytes; ++k) {
        std::string s, p;
        for (const char* w : sentence_words) {
            s += std::string(s.empty() ? "" : " ") + w;
            p += std::string(p.empty() ? "" : " ") + (std::string(w) == "matters" ? "really " : "") + w;
        }
        s += " at " + std::to_string(k % 97) + " pm";
        p += " at " + std::to_string(k % 97) + " pm";
        p[0] = 'W';
        source += s + ". ";
        polished += p + ". ";
    }
    return {source, polished};
}

std::pair<std::string, std::string> comma_words_pair(std::size_t bytes) {
    std::string source, polished = "Comma";
    while (source.size() < bytes) source += "comma ";
    while (polished.size() < source.size()) polished += " comma";
    return {source, polished + " the end"};
}

std::pair<std::string, std::string> comma_marks_pair(std::size_t bytes) {
    std::string source, polished;
    for (std::size_t k = 0; source.size() < bytes; ++k) {
        const std::string word = "word" + std::to_string(k % 50);
        source += word + " comma ";
        polished += word + ", ";
    }
    return {source, polished + "the"};
}

void run_pair(benchmark::State& state, const std::pair<std::string, std::string>& pair, const Formatting& formatting) {
    for (auto _ : state) {
        auto reason = cleanup::validation::polish::rejection_reason(pair.first, pair.second, formatting,
                                                                    PolishCheck::balanced);
        if (reason) {
            const std::string message = "rejected: " + std::string(*reason);
            state.SkipWithError(message.c_str());
        }
        benchmark::DoNotOptimize(reason);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (pair.first.size() + pair.second.size())));
    state.counters["source_bytes"] = static_cast<double>(pair.first.size());
}

void plain_10kb(benchmark::State& state) {
    static const auto pair = plain_pair(10'000);
    run_pair(state, pair, {});
}
BENCHMARK(plain_10kb)->Unit(benchmark::kMillisecond);

void plain_100kb(benchmark::State& state) {
    static const auto pair = plain_pair(100'000);
    run_pair(state, pair, {});
}
BENCHMARK(plain_100kb)->Unit(benchmark::kMillisecond);

void cue_words_100kb(benchmark::State& state) {
    static const auto pair = comma_words_pair(100'000);
    run_pair(state, pair, {});
}
BENCHMARK(cue_words_100kb)->Unit(benchmark::kMillisecond);

void cue_marks_100kb(benchmark::State& state) {
    static const auto pair = comma_marks_pair(100'000);
    run_pair(state, pair, Formatting{.spoken_punctuation = true});
}
BENCHMARK(cue_marks_100kb)->Unit(benchmark::kMillisecond);

void repair_256_sentences(benchmark::State& state) {
    static const auto pair = [] {
        std::string source, polished;
        for (int k = 0; k < 256; ++k) {
            const std::string number = std::to_string(k);
            source += "we send the report to dana at " + number + " pm and she reads it on friday. ";
            const std::string changed = k % 4 == 0 ? std::to_string(k + 1000) : number;
            polished += "We send the report to Dana at " + changed + " pm, and she reads it on Friday. ";
        }
        return std::pair{source, polished};
    }();
    long peak = 0;
    for (auto _ : state) {
        bench::reset_peak_rss();
        const long before = bench::peak_rss_kib();
        auto repaired = cleanup::validation::repair::repair_polish(pair.first, pair.second, {}, PolishCheck::balanced);
        if (!repaired || repaired->restored != 64) state.SkipWithError("repair failed");
        benchmark::DoNotOptimize(repaired);
        peak = std::max(peak, bench::peak_rss_kib() - before);
    }
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak);
}
BENCHMARK(repair_256_sentences)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
