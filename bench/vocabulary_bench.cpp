// The replacement pass against a plain scan for word starts over the same text, and the
// suggestion comparison at its word cap.
//   adversarial: 1 MiB of "a a a ..." against 200 corrections "a a ... a b" (never matching, but
//                matching almost to the end everywhere); goal ratio <= 20.
//   dictation:   20 KB of ordinary words against 200 corrections and 200 snippets; goal ratio <= 50.
//   candidates:  find_candidates at 3000 x 3000 words; goal <= 100 ms.
#include "vocabulary/learning.h"
#include "vocabulary/processing.h"
#include "vocabulary/unicode.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The baseline: decode every character and note where a word may start.
std::size_t word_starts(std::string_view text) {
    std::size_t starts = 0;
    bool after_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto ch = vocabulary::unicode::next_char(text, at);
        const bool word = vocabulary::unicode::is_word_char(ch.code);
        if (word && !after_word) ++starts;
        after_word = word;
        at = ch.end;
    }
    return starts;
}

template <class Work>
double seconds_of(Work&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void compare_with_scan(benchmark::State& state, const std::string& text, const vocabulary::Vocabulary& v) {
    double pass = 0, scan = 0;
    for (auto _ : state) {
        scan += seconds_of([&] { benchmark::DoNotOptimize(word_starts(text)); });
        pass += seconds_of([&] { benchmark::DoNotOptimize(vocabulary::processing::replace_terms(text, v, true)); });
    }
    state.counters["ratio"] = pass / scan;
    state.counters["pass_ms"] = benchmark::Counter(pass * 1e3 / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void adversarial_pass(benchmark::State& state) {
    std::string text;
    while (text.size() < (1u << 20)) text += "a ";
    vocabulary::Vocabulary v;
    std::string near;
    for (int i = 0; i < 600; ++i) near += "a ";
    for (int i = 0; i < 200; ++i) v.corrections.push_back({near + "b", "X"});
    if (!v.validate()) state.SkipWithError("the corrections must fit the dictionary's limits");
    compare_with_scan(state, text, v);
}
BENCHMARK(adversarial_pass)->Unit(benchmark::kMillisecond);

void dictation_pass(benchmark::State& state) {
    const std::string sentence = "Please deploy the new build to the staging cluster before the review on Tuesday. ";
    std::string text;
    while (text.size() < 20'000) text += sentence;
    vocabulary::Vocabulary v;
    for (int i = 0; i < 199; ++i) {
        v.corrections.push_back({"term" + std::to_string(i), "Term" + std::to_string(i)});
        v.snippets.push_back({"snippet phrase " + std::to_string(i), "Expanded text " + std::to_string(i)});
    }
    v.corrections.push_back({"staging cluster", "staging-cluster"});
    v.snippets.push_back({"snippet phrase last", "Expanded text last"});
    if (!v.validate()) state.SkipWithError("the vocabulary must fit the dictionary's limits");
    compare_with_scan(state, text, v);
}
BENCHMARK(dictation_pass)->Unit(benchmark::kMillisecond);

void candidates_at_the_word_cap(benchmark::State& state) {
    std::string heard, corrected;
    for (int i = 0; i < 3000; ++i) {
        heard += "word" + std::to_string(i % 97) + " ";
        corrected += (i % 7 == 0 ? "Name" : "word") + std::to_string(i % 89) + " ";
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(vocabulary::learning::find_candidates(heard, corrected, {}, {}));
}
BENCHMARK(candidates_at_the_word_cap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
