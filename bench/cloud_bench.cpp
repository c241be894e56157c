// The cloud request's in-process audio normaliser on ten minutes of 48 kHz stereo: its speed
// against real time, and against ffmpeg resampling the same file to 16 kHz mono in the same run.
// Goals: at least 100 times real time, and no more than twice ffmpeg's time.
//
// The request's streamed bodies: a 500 MB saved file sent raw and a 15 MB one sent as a 20 MB
// base64 JSON body, through the shared HTTP client to the test suites' fake server on loopback,
// against plain libcurl sending the same bytes from a file in the same run. Goals: at least 0.7
// times libcurl's throughput, and at most 16 MiB of resident-set growth while streaming. The fake
// speaks plain HTTP here, so that what is compared is the two senders and not the fake's TLS.
// The digest pass that precedes a real request is timed apart (BM_DigestSavedAudio), and so is
// the body read without a network (BM_Drain*), to show what the stream's checks cost.
#include "bench_support.h"
#include "fake_https_server.h"
#include "http_client/client.h"
#include "platform/files.h"
#include "providers/cloud/normalize.h"
#include "providers/cloud/upload.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
constexpr int audio_seconds = 600;

// Ten minutes of a tone over noise, written once by ffmpeg into a folder that goes at exit.
class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-cloud-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        wav_ = dir_ / "audio";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" +
            std::to_string(audio_seconds) + "' -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:duration=" +
            std::to_string(audio_seconds) + ":amplitude=0.1' -filter_complex '[0][1]amerge=inputs=2' -ac 2 -c:a pcm_s16le -f wav '" +
            wav_.string() + "'";
        ok_ = std::system(command.c_str()) == 0;
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    bool ok() const { return ok_; }
    const fs::path& wav() const { return wav_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    fs::path wav_;
    bool ok_ = false;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double ffmpeg_seconds = 0;  // the last run of the ffmpeg benchmark, per iteration

void record_speed(benchmark::State& state, double elapsed) {
    const double per_run = elapsed / static_cast<double>(state.iterations());
    state.counters["times_real_time"] = audio_seconds / per_run;
    if (ffmpeg_seconds > 0) state.counters["ffmpeg_ratio"] = per_run / ffmpeg_seconds;
}

void BM_FfmpegResample(benchmark::State& state) {
    if (!fixture().ok()) return state.SkipWithError("ffmpeg could not make the fixture");
    const fs::path out = fixture().dir() / "ffmpeg.pcm";
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + fixture().wav().string() +
                                "' -ar 16000 -ac 1 -f s16le '" + out.string() + "'";
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ffmpeg_seconds = elapsed / static_cast<double>(state.iterations());
    state.counters["times_real_time"] = audio_seconds / ffmpeg_seconds;
}
BENCHMARK(BM_FfmpegResample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_NormalisePcm(benchmark::State& state) {
    if (!fixture().ok()) return state.SkipWithError("ffmpeg could not make the fixture");
    const auto length = fs::file_size(fixture().wav());
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto copy = providers::cloud::normalize::prepare_pcm(fixture().wav(), length);
        if (!copy || !*copy) return state.SkipWithError("no prepared copy");
        benchmark::DoNotOptimize((*copy)->byte_length());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record_speed(state, elapsed);
}
BENCHMARK(BM_NormalisePcm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- Streamed bodies ------------------------------------------------------------------------

constexpr std::uint64_t raw_length = 500'000'000;
constexpr std::uint64_t base64_audio_length = 15'000'000;  // 20,000,000 bytes once encoded
const providers::cloud::upload::Envelope json_envelope{"{\"inlineData\":{\"mimeType\":\"audio/mpeg\",\"data\":\"", "\"}}"};

// The resident set now, in KiB (VmRSS).
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Writes `length` bytes of a repeating pattern in 1 MiB pieces.
bool write_pattern(const fs::path& file, std::uint64_t length) {
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + 7) % 251);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uint64_t left = length; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        out.write(piece.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return static_cast<bool>(out);
}

// The saved files, the JSON body the base64 one becomes (for libcurl to send as is), and the
// fake server that counts what it receives without keeping it.
class StreamFixture {
public:
    StreamFixture() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-cloud-stream-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        ok_ = write_pattern(raw(), raw_length) && write_pattern(base64_audio(), base64_audio_length);
        if (ok_) {
            // The JSON body exactly as the client's stream produces it.
            auto source = source_for(base64_audio());
            std::optional<http_client::BodySource> body;
            if (source)
                if (auto made = providers::cloud::upload::body_from_saved_audio_now(*source, json_envelope)) body = std::move(*made);
            ok_ = body.has_value();
            if (ok_) {
                std::ofstream out(json_body(), std::ios::binary | std::ios::trunc);
                std::string buffer(1 << 16, '\0');
                for (;;) {
                    auto got = body->read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
                    if (!got) {
                        ok_ = false;
                        break;
                    }
                    if (*got == 0) break;
                    out.write(buffer.data(), static_cast<std::streamsize>(*got));
                }
            }
        }
        server_ = fake_https::Server::start(nullptr);
        ok_ = ok_ && server_ != nullptr;
        if (server_) {
            server_->keep_bodies(false);
            server_->handle("POST", "/upload", [](const fake_https::RecordedRequest& request) {
                return fake_https::Reply::json(request.body_complete ? 200 : 400, "{}");
            });
        }
    }
    ~StreamFixture() {
        if (server_) server_->stop();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    bool ok() const { return ok_; }
    fs::path raw() const { return dir_ / "raw-audio"; }
    fs::path base64_audio() const { return dir_ / "base64-audio"; }
    fs::path json_body() const { return dir_ / "json-body"; }
    std::string url() const { return server_->base_url() + "/upload"; }
    // The body bytes of the last request the fake recorded, and whether all of them arrived.
    std::pair<std::uint64_t, bool> last_received() const {
        const auto requests = server_->requests();
        if (requests.empty()) return {0, false};
        return {requests.back().body_received, requests.back().body_complete};
    }

    static std::optional<providers::cloud::upload::UploadSource> source_for(const fs::path& file) {
        auto opened = platform::files::open_read(file);
        if (!opened) return std::nullopt;
        providers::cloud::upload::UploadSource source;
        source.file = std::move(*opened);
        source.mime_type = "audio/mpeg";
        source.upload_length = fs::file_size(file);
        source.checkpoint_path = file.parent_path() / "gemini-upload.json";
        if (!providers::cloud::upload::digest_saved_audio_now(source, "Bearer bench-key")) return std::nullopt;
        return source;
    }

private:
    fs::path dir_;
    std::unique_ptr<fake_https::Server> server_;
    bool ok_ = false;
};

StreamFixture& stream_fixture() {
    static StreamFixture f;
    return f;
}

// libcurl's throughput per body, in bytes per second, from the last baseline run.
std::map<std::string, double> curl_rate;

std::size_t read_file(char* into, std::size_t size, std::size_t count, void* file) {
    return std::fread(into, size, count, static_cast<std::FILE*>(file));
}
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Plain libcurl: one POST of `file` read with fread, the same headers, no Expect round trip.
bool curl_send(const std::string& url, const fs::path& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return false;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(curl, CURLOPT_READDATA, in);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fs::file_size(file)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    const bool sent = curl_easy_perform(curl) == CURLE_OK &&
                      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::fclose(in);
    return sent;
}

void run_curl(benchmark::State& state, const std::string& name, const fs::path& file) {
    if (!stream_fixture().ok()) return state.SkipWithError("the streaming fixture could not be made");
    const auto length = fs::file_size(file);
    double elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!curl_send(stream_fixture().url(), file)) return state.SkipWithError("libcurl's send failed");
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    curl_rate[name] = static_cast<double>(length) * static_cast<double>(state.iterations()) / elapsed;
    state.SetBytesProcessed(static_cast<std::int64_t>(length) * state.iterations());
}

// The client's stream of `file` (raw, or base64 inside the envelope), the digest pass done
// beforehand and untimed, as a real request's would be.
void run_client(benchmark::State& state, const std::string& name, const fs::path& file, bool base64) {
    if (!stream_fixture().ok()) return state.SkipWithError("the streaming fixture could not be made");
    auto client = http_client::Client::create({});
    if (!client) return state.SkipWithError("no HTTP client");
    rt::Runtime runtime(2);
    std::uint64_t sent_length = 0;
    double elapsed = 0;
    long worst_growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto source = StreamFixture::source_for(file);
        if (!source) return state.SkipWithError("the saved file could not be read");
        auto body = providers::cloud::upload::body_from_saved_audio_now(
            *source, base64 ? std::optional(json_envelope) : std::nullopt);
        if (!body) return state.SkipWithError("no body");
        sent_length = body->size;
        http_client::Request request;
        request.method = "POST";
        request.url = stream_fixture().url();
        request.headers = {base64 ? "Content-Type: application/json" : "Content-Type: application/octet-stream"};
        request.body = std::move(*body);
        request.body_limit = 4096;
        const long before = rss_kib();
        bench::reset_peak_rss();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        auto outcome = rt::block_on(runtime, client->perform(std::move(request)));
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        worst_growth_kib = std::max(worst_growth_kib, bench::peak_rss_kib() - before);
        if (!outcome || outcome->status != 200) return state.SkipWithError("the client's send failed");
        const auto [received, complete] = stream_fixture().last_received();
        if (!complete || received != sent_length) return state.SkipWithError("the fake did not receive the whole body");
        state.ResumeTiming();
    }
    const double rate = static_cast<double>(sent_length) * static_cast<double>(state.iterations()) / elapsed;
    state.SetBytesProcessed(static_cast<std::int64_t>(sent_length) * state.iterations());
    if (auto found = curl_rate.find(name); found != curl_rate.end()) state.counters["curl_ratio"] = rate / found->second;
    state.counters["rss_growth_mib"] = static_cast<double>(worst_growth_kib) / 1024.0;
}

void BM_CurlRawBody(benchmark::State& state) { run_curl(state, "raw", stream_fixture().raw()); }
BENCHMARK(BM_CurlRawBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StreamRawBody(benchmark::State& state) { run_client(state, "raw", stream_fixture().raw(), false); }
BENCHMARK(BM_StreamRawBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlBase64Body(benchmark::State& state) { run_curl(state, "base64", stream_fixture().json_body()); }
BENCHMARK(BM_CurlBase64Body)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StreamBase64Body(benchmark::State& state) { run_client(state, "base64", stream_fixture().base64_audio(), true); }
BENCHMARK(BM_StreamBase64Body)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The body alone, read in libcurl's 64 KiB pieces with no network: what the stream's reading,
// checking and encoding cost before a byte is sent.
void drain_body(benchmark::State& state, const fs::path& file, bool base64) {
    if (!stream_fixture().ok()) return state.SkipWithError("the streaming fixture could not be made");
    std::string buffer(64 * 1024, '\0');
    std::uint64_t drained = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto source = StreamFixture::source_for(file);
        if (!source) return state.SkipWithError("the saved file could not be read");
        auto body = providers::cloud::upload::body_from_saved_audio_now(*source, base64 ? std::optional(json_envelope) : std::nullopt);
        if (!body) return state.SkipWithError("no body");
        state.ResumeTiming();
        for (;;) {
            auto got = body->read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
            if (!got) return state.SkipWithError("the body failed");
            if (*got == 0) break;
            drained += *got;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(drained));
}

void BM_DrainRawBody(benchmark::State& state) { drain_body(state, stream_fixture().raw(), false); }
BENCHMARK(BM_DrainRawBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_DrainBase64Body(benchmark::State& state) { drain_body(state, stream_fixture().base64_audio(), true); }
BENCHMARK(BM_DrainBase64Body)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The read-only pass over the saved file that comes before its stream.
void BM_DigestSavedAudio(benchmark::State& state) {
    if (!stream_fixture().ok()) return state.SkipWithError("the streaming fixture could not be made");
    for (auto _ : state)
        if (!StreamFixture::source_for(stream_fixture().raw())) return state.SkipWithError("the saved file could not be read");
    state.SetBytesProcessed(static_cast<std::int64_t>(raw_length) * state.iterations());
}
BENCHMARK(BM_DigestSavedAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
