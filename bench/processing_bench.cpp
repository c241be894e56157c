// Mode processing of a long Super transcript, in one run so that the figures compare:
// - build_request over a 100,000-byte transcript (cut into chunks of 60 words, each sent as a span
//   request) against a text-model client that answers at once with the spans it was sent;
// - the baseline: tokenizing the source and the reply once each, as the checks must at least do.
// Goal: build_request within 10x the baseline.
// Run: processing_bench --benchmark_enable_random_interleaving=true
#include "cleanup/modes/processing.h"
#include "cleanup/validation/tokenize.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace cleanup::modes;

const char* const sentence_words[] = {"we", "need", "to", "send", "the", "report", "to", "dana", "before", "friday",
                                      "and", "i", "will", "not", "forget", "it", "because", "it", "matters"};

std::string transcript(std::size_t bytes) {
    std::string out;
    for (std::size_t k = 0; out.size() < bytes; ++k) {
        std::string s;
        for (const char* w : sentence_words) s += std::string(s.empty() ? "" : " ") + w;
        s += " at " + std::to_string(k % 97) + " pm. ";
        out += s;
    }
    out.resize(bytes);
    return out;
}

// Answers every span request with the spans it carried.
processing::Models instant_models() {
    processing::Models models;
    models.latency = std::make_shared<cleanup::provider::LatencyTable>();
    models.send = [](ModelSelection, std::string, std::string user, bool,
                     diagnostics::Handle) -> rt::Task<api::Result<std::string>> {
        auto value = nlohmann::json::parse(user);
        co_return nlohmann::json{{"spans", value["editable_spans"]}}.dump();
    };
    return models;
}

void BM_build_request_super_100k(benchmark::State& state) {
    rt::Runtime runtime(1);
    ProcessingAttempt attempt;
    attempt.profile.kind = ModeKind::super;
    attempt.profile.text_model = ModelSelection{providers::ProviderId::openai, "bench"};
    attempt.raw_text = transcript(100'000);
    for (auto _ : state) {
        auto run = std::make_shared<diagnostics::Cell>();
        auto pipeline = processing::model_pipeline(instant_models(), attempt, std::nullopt);
        auto result = rt::block_on(runtime, processing::build_request(pipeline, attempt, {}, run));
        if (!result) state.SkipWithError(result.error().message.c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000);
}
BENCHMARK(BM_build_request_super_100k)->Unit(benchmark::kMillisecond);

void BM_baseline_tokenize_source_and_reply(benchmark::State& state) {
    const std::string source = transcript(100'000);
    const std::string reply = source;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cleanup::validation::tokenize(source));
        benchmark::DoNotOptimize(cleanup::validation::tokenize(reply));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000);
}
BENCHMARK(BM_baseline_tokenize_source_and_reply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
