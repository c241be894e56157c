// The recording store's three heavy paths, each on 1 GiB in one run on one file system (TMPDIR,
// else /tmp), beside the tool that sets the goal:
// - one-shot multipart ingest through the API's router, next to `dd` writing the same bytes to
//   the same disk (goal: at least 70 % of dd's throughput, peak RSS flat);
// - a resumable upload in 1 MiB chunks (time; every chunk costs three fsyncs: the audio, the
//   journal's temporary file and its folder; count them with `strace -f -c -e trace=fsync`);
// - the finish digest, next to `sha256sum` of the same file (goal: at least 80 % of its speed).
// Run: recordings_bench --benchmark_repetitions=3
#include "base/digest.h"
#include "http/body.h"
#include "http/test_client.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "lib/router.h"
#include "limits/storage.h"
#include "recordings/http.h"
#include "recordings/records.h"
#include "recordings/resume.h"
#include "recordings/store.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mib = 1'048'576;
constexpr std::uint64_t gib = 1'024 * mib;
const auto recording_id = *base::uuid_from_text("0f8fad5b-d9cb-469f-a165-70867728950e");

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "recordings-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// One 1 MiB block of varied bytes, repeated: the same bytes for every writer.
const std::string& block() {
    static const std::string bytes = [] {
        std::string b(mib, '\0');
        std::uint32_t state = 12345;
        for (auto& c : b) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        return b;
    }();
    return bytes;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

recordings::RecordingMetadata metadata(std::uint64_t length) {
    return {recording_id, 1'700'000'000'000, "audio/wav", length, 1'000, providers::InputLanguage::en,
            recordings::CaptureState::complete};
}

rt::Task<api::Result<recordings::http::RouteAccess>> access_of(std::shared_ptr<recordings::store::RecordingStore> store) {
    co_return recordings::http::RouteAccess{std::move(store), nullptr};
}

struct Api {
    rt::Runtime runtime{2};
    limits::setting::MapEnvironment env;
    std::shared_ptr<recordings::store::RecordingStore> store;
    std::optional<http::TestClient> client;

    explicit Api(const fs::path& data_dir) {
        recordings::store::StoreConfig config;
        config.data_dir = data_dir;
        config.ledger = limits::storage::StorageLedger::create(data_dir, limits::setting::Limits{});
        store = rt::block_on(runtime, recordings::store::open(std::move(config))).value();
        auto shared = store;
        lib::ModuleRouters modules;
        modules.recordings =
            recordings::http::router(runtime.executor(), [shared] { return access_of(shared); }, {&env, nullptr});
        lib::RouterServices services;
        services.env = &env;
        client.emplace(lib::api_router(runtime.executor(), std::move(modules), std::move(services)), runtime.executor());
    }
};

rt::Task<void> feed_form(http::BodyWriter writer, std::string head, std::uint64_t length, std::string tail) {
    const bool started = co_await writer.send(std::move(head));
    if (!started) co_return;
    for (std::uint64_t sent = 0; sent < length; sent += mib) {
        const bool more = co_await writer.send(block());
        if (!more) co_return;
    }
    const bool ended = co_await writer.send(std::move(tail));
    if (ended) writer.finish();
}

// dd reading the same blocks from a pipe and writing them with a final fsync.
double dd_seconds(const fs::path& target, std::uint64_t length) {
    const std::string command = "dd of='" + target.string() + "' bs=1M iflag=fullblock conv=fsync status=none";
    const auto start = std::chrono::steady_clock::now();
    std::FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) std::abort();
    for (std::uint64_t sent = 0; sent < length; sent += mib) std::fwrite(block().data(), 1, mib, pipe);
    if (::pclose(pipe) != 0) std::abort();
    return seconds_since(start);
}

void one_shot_ingest_1gib(benchmark::State& state) {
    for (auto _ : state) {
        Folder folder;
        const double dd = dd_seconds(folder.path / "dd.out", gib);
        fs::remove(folder.path / "dd.out");

        Api api(folder.path / "Data");
        const std::string boundary = "bench-boundary";
        const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                                 json_records::to_compact(json_records::Envelope<recordings::RecordingMetadata>{
                                     json_records::ApiVersion::v1, metadata(gib)}) +
                                 "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"audio\"\r\n\r\n";
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        auto pipe = http::body_pipe(4 * mib);
        auto request = http::request_for(http::Method::post, "/api/v1/recordings");
        request.headers.set("content-type", "multipart/form-data; boundary=" + boundary);
        request.body = std::move(pipe.body);

        const long rss_before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        rt::spawn(api.runtime.executor(), feed_form(std::move(pipe.writer), head, gib, tail), "bench form");
        auto answer = api.client->send(std::move(request));
        const double ingest = seconds_since(start);
        if (answer.status != 201) {
            state.SkipWithError(("ingest answered " + std::to_string(answer.status) + ": " + answer.body).c_str());
            return;
        }
        state.SetIterationTime(ingest);
        state.counters["ingest_MiB_per_s"] = 1024.0 / ingest;
        state.counters["dd_MiB_per_s"] = 1024.0 / dd;
        state.counters["ratio_to_dd"] = dd / ingest;
        state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - rss_before);
    }
}

void resumable_upload_1gib(benchmark::State& state) {
    for (auto _ : state) {
        Folder folder;
        Api api(folder.path / "Data");
        // The digest is only checked at the finish, which this benchmark leaves out.
        const recordings::Identity identity{metadata(gib), std::string(64, '0')};
        const std::string target = "/api/v1/recordings/" + recording_id.to_string() + "/upload";
        const auto start = std::chrono::steady_clock::now();
        auto opened = api.client->call(http::Method::post, target, {{"content-type", "application/json"}},
                                       json_records::to_compact(json_records::Envelope<recordings::Identity>{
                                           json_records::ApiVersion::v1, identity}));
        auto status = json_records::read_bytes<json_records::Envelope<recordings::UploadStatus>>(opened.body);
        if (opened.status != 200 || !status) {
            state.SkipWithError("the upload did not open");
            return;
        }
        const std::string session = status->data.session_id.to_string();
        for (std::uint64_t offset = 0; offset < gib; offset += mib) {
            auto chunk = api.client->call(http::Method::patch, target,
                                          {{"upload-session", session}, {"upload-offset", std::to_string(offset)}}, block());
            if (chunk.status != 200) {
                state.SkipWithError("a chunk was refused");
                return;
            }
        }
        const double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        state.counters["chunks"] = 1024;
        state.counters["MiB_per_s"] = 1024.0 / seconds;
        state.counters["fsyncs_per_chunk"] = 3;
    }
}

void finish_digest_1gib(benchmark::State& state) {
    Folder folder;
    const auto file = folder.path / "audio";
    {
        std::ofstream out(file, std::ios::binary);
        for (std::uint64_t written = 0; written < gib; written += mib) out.write(block().data(), mib);
    }
    rt::Runtime runtime(1);
    const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
    // Both read from a warm page cache.
    if (std::system(command.c_str()) != 0) std::abort();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) std::abort();
        const double tool = seconds_since(start);
        start = std::chrono::steady_clock::now();
        auto digest = rt::block_on(runtime, recordings::resume::digest_saved_audio(file));
        const double ours = seconds_since(start);
        if (!digest) {
            state.SkipWithError("the digest failed");
            return;
        }
        state.SetIterationTime(ours);
        state.counters["digest_MiB_per_s"] = 1024.0 / ours;
        state.counters["sha256sum_MiB_per_s"] = 1024.0 / tool;
        state.counters["ratio_to_sha256sum"] = tool / ours;
    }
}

}  // namespace

BENCHMARK(one_shot_ingest_1gib)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(resumable_upload_1gib)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(finish_digest_1gib)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
