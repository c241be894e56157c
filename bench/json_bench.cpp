// Throughput of the strict record reader and the compact writer, against nlohmann's parse and dump
// of the same bytes: a large job-like record and a 2 MiB array-heavy document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_records/records.h"
#include "json_records/value_tree.h"

namespace bench {

enum class Language : std::uint8_t { en, he, mixed };

struct Word {
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    double confidence = 0;
};

struct Segment {
    std::uint32_t index = 0;
    std::string text;
    std::vector<Word> words;
    std::optional<std::string> speaker;
};

struct Request {
    base::Uuid recording_id;
    std::string idempotency_key;
    Language language = Language::en;
    std::vector<std::string> hints;
};

struct Queued {};
struct Running {
    std::uint64_t progress = 0;
};
struct Result {
    std::string raw_text;
    std::string model;
    Language language = Language::en;
};
struct Succeeded {
    Result result;
};
using Status = std::variant<Queued, Running, Succeeded>;

struct Job {
    base::Uuid id;
    std::uint64_t created_at_ms = 0;
    Request request;
    Status status;
    std::vector<Segment> segments;
    std::map<std::string, std::uint64_t> timings;
};

struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool on = false;
};

struct Series {
    std::vector<double> samples;
    std::vector<std::uint64_t> counts;
    std::vector<Point> points;
};

}  // namespace bench

namespace json_records {
using namespace bench;
template <>
inline constexpr auto enum_words<Language> = words("Language", {"en", "he", "mixed"});
template <>
inline constexpr auto record_fields<Word> =
    record<Word>("Word", field("text", &Word::text), field("start_ms", &Word::start_ms),
                 field("end_ms", &Word::end_ms), field("confidence", &Word::confidence));
template <>
inline constexpr auto record_fields<Segment> =
    record<Segment>("Segment", field("index", &Segment::index), field("text", &Segment::text),
                    field("words", &Segment::words), field("speaker", &Segment::speaker).omit_none());
template <>
inline constexpr auto record_fields<Request> = record<Request>(
    "Request", field("recording_id", &Request::recording_id), field("idempotency_key", &Request::idempotency_key),
    field("language", &Request::language), defaulted("hints", &Request::hints));
template <>
inline constexpr auto record_fields<Running> =
    record<Running>("variant Status::Running", field("progress", &Running::progress));
template <>
inline constexpr auto record_fields<Result> =
    record<Result>("Result", field("raw_text", &Result::raw_text), field("model", &Result::model),
                   field("language", &Result::language));
template <>
inline constexpr auto record_fields<Succeeded> =
    record<Succeeded>("variant Status::Succeeded", field("result", &Succeeded::result));
template <>
inline constexpr auto tagged_enum<Status> = tagged<Status>(
    "state", "Status", alternative<Queued>("queued"), alternative<Running>("running"), alternative<Succeeded>("succeeded"));
template <>
inline constexpr auto record_fields<Job> =
    record<Job>("Job", field("id", &Job::id), field("created_at_ms", &Job::created_at_ms),
                field("request", &Job::request), field("status", &Job::status), field("segments", &Job::segments),
                field("timings", &Job::timings));
template <>
inline constexpr auto record_fields<Point> =
    record<Point>("Point", field("x", &Point::x), field("y", &Point::y), field("on", &Point::on));
template <>
inline constexpr auto record_fields<Series> = record<Series>(
    "Series", field("samples", &Series::samples), field("counts", &Series::counts), field("points", &Series::points));
}  // namespace json_records

namespace bench {
namespace {

base::Uuid some_uuid(std::mt19937_64& random) {
    base::Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(random());
    return id;
}

Job make_job() {
    std::mt19937_64 random(7);
    Job job;
    job.id = some_uuid(random);
    job.created_at_ms = 1'700'000'000'000;
    job.request = {some_uuid(random), "key-0f3a", Language::mixed, {"Velloran", "Sorvane", "\"quoted\" hint"}};
    std::string transcript;
    static const char* vocabulary[] = {"the", "quick", "brown", "fox", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
                                       "jumps\tover", "\"lazy\"", "dog\\cat", "line\nbreak", "caf\xC3\xA9"};
    for (std::uint32_t s = 0; s < 3000; ++s) {
        Segment segment;
        segment.index = s;
        for (int w = 0; w < 5; ++w) {
            Word word{vocabulary[random() % 10], s * 1000ull + w * 180, s * 1000ull + w * 180 + 150,
                      static_cast<double>(random() % 1000) / 1000.0};
            if (!segment.text.empty()) segment.text += ' ';
            segment.text += word.text;
            segment.words.push_back(std::move(word));
        }
        if (s % 3 == 0) segment.speaker = "speaker " + std::to_string(s % 4);
        transcript += segment.text;
        transcript += '\n';
        job.segments.push_back(std::move(segment));
    }
    job.status = Succeeded{Result{transcript.substr(0, 20000), "local:whisper-small", Language::he}};
    for (int i = 0; i < 40; ++i) job.timings["stage_" + std::to_string(i)] = random() % 100000;
    return job;
}

Series make_series() {
    std::mt19937_64 random(11);
    Series series;
    std::string text;
    while (text.size() < 2 * 1024 * 1024) {
        for (int i = 0; i < 1000; ++i) {
            series.samples.push_back(static_cast<double>(random() % 2000000) / 1000.0 - 1000.0);
            series.counts.push_back(random() % 10000000);
            series.points.push_back({static_cast<std::int64_t>(random() % 100000) - 50000,
                                     static_cast<std::int64_t>(random() % 100000) - 50000, random() % 2 == 0});
        }
        text = json_records::to_compact(series);
    }
    return series;
}

const std::string& job_text() {
    static const std::string text = json_records::to_compact(make_job());
    return text;
}

const std::string& series_text() {
    static const std::string text = json_records::to_compact(make_series());
    return text;
}

template <class T>
void read_records(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = json_records::read_bytes<T>(text);
        if (!value) state.SkipWithError(json_records::full_message(value.error()).c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void write_records(benchmark::State& state, const std::string& text) {
    const T value = json_records::read_bytes<T>(text).value();
    std::string out;
    for (auto _ : state) {
        out.clear();
        json_records::write_compact(value, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto tree = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_dump(benchmark::State& state, const std::string& text) {
    const auto tree = nlohmann::json::parse(text);
    for (auto _ : state) {
        auto out = tree.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void job_read(benchmark::State& state) { read_records<Job>(state, job_text()); }
void job_write(benchmark::State& state) { write_records<Job>(state, job_text()); }
void job_nlohmann_parse(benchmark::State& state) { nlohmann_parse(state, job_text()); }
void job_nlohmann_dump(benchmark::State& state) { nlohmann_dump(state, job_text()); }
void series_read(benchmark::State& state) { read_records<Series>(state, series_text()); }
void series_write(benchmark::State& state) { write_records<Series>(state, series_text()); }
void series_nlohmann_parse(benchmark::State& state) { nlohmann_parse(state, series_text()); }
void series_nlohmann_dump(benchmark::State& state) { nlohmann_dump(state, series_text()); }

BENCHMARK(job_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(job_nlohmann_parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(job_write)->Unit(benchmark::kMicrosecond);
BENCHMARK(job_nlohmann_dump)->Unit(benchmark::kMicrosecond);
BENCHMARK(series_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(series_nlohmann_parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(series_write)->Unit(benchmark::kMicrosecond);
BENCHMARK(series_nlohmann_dump)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
