// The text-model client against the test suites' fake server on loopback (plain HTTP, so what is
// compared is the two senders and not the fake's TLS):
//   BM_RequestText vs BM_BareCurlPost: one grok request through CleanupProvider (key lookup, wait
//     check, work slot, body, reply extraction) against plain libcurl posting the same bytes on a
//     kept connection. Goal: at most 1.5 times libcurl's time. BM_BareCurlPostHandedOver is that
//     post with one thread hand-off each way, the floor of anything the bench thread awaits.
//   BM_ReadMillionByteReply vs BM_PlainJsonParse: a 1 MB chat reply read as the request does
//     (parse, error member, extraction) against a bare nlohmann parse. Goal: at most 3 times.
//   BM_LocalWorkerRoundTrip beside BM_SpawnTrue: one local text run from start to end (port, key
//     file, worker start, readiness, completion, end) against spawning /bin/true. Goal: p50 at
//     most 0.5 s.
#include "cleanup/custom.h"
#include "cleanup/local_text/runtime.h"
#include "cleanup/provider.h"
#include "cleanup/provider_wire.h"
#include "fake_https_server.h"
#include "http_client/client.h"
#include "jobs/runtime_work.h"
#include "platform/process.h"
#include "runtime/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using providers::ProviderId;

std::string chat_reply(const std::string& content) {
    return nlohmann::json{{"choices", {{{"finish_reason", "stop"}, {"index", 0}, {"message", {{"content", content}, {"role", "assistant"}}}}}}}
        .dump();
}

struct Fixture {
    rt::Runtime runtime{2};
    std::unique_ptr<fake_https::Server> server;
    std::shared_ptr<cleanup::provider::CleanupProvider> provider;
    std::string body;

    Fixture() {
        server = fake_https::Server::start(nullptr);
        server->keep_bodies(false);
        const std::string reply = chat_reply(R"({"spans":["Hello there."]})");
        server->handle("POST", "/v1/chat/completions", [reply](const fake_https::RecordedRequest&) {
            return fake_https::Reply::json(200, reply);
        });
        cleanup::provider::ProviderConfig config;
        config.endpoints.grok = server->base_url() + "/v1";
        config.keys = [](ProviderId) -> rt::Task<std::optional<std::string>> { co_return std::string("bench-key"); };
        config.custom_models = cleanup::custom::open_store(std::nullopt, "https://openrouter.ai/api/v1");
        provider = cleanup::provider::CleanupProvider::create(runtime.executor(), std::move(config))
                       ->attach_handle(jobs::runtime::WorkLimits::create(limits::setting::Limits{}));
        body = cleanup::provider::request_body(ProviderId::grok, "grok-4.6", std::string(cleanup::provider::span_system_text),
                                               R"({"spans":["hello there"]})", cleanup::custom::Reasoning::low, std::nullopt)
                   .dump();
    }
    ~Fixture() {
        provider.reset();
        server->stop();
        runtime.stop();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RequestText(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto answer = rt::block_on(f.runtime, f.provider->request({ProviderId::grok, "grok-4.6"},
                                                                  std::string(cleanup::provider::span_system_text),
                                                                  R"({"spans":["hello there"]})"));
        if (!answer) state.SkipWithError(answer.error().message.c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_RequestText)->Unit(benchmark::kMicrosecond);

// The shared HTTP client alone on the same bytes: what of BM_RequestText is the client's own.
void BM_SharedClientPost(benchmark::State& state) {
    auto& f = fixture();
    const auto* client = f.provider->client();
    for (auto _ : state) {
        http_client::Request request;
        request.method = "POST";
        request.url = f.server->base_url() + "/v1/chat/completions";
        request.headers = {"content-type: application/json", "authorization: Bearer bench-key"};
        request.body = http_client::text_body(f.body);
        request.body_limit = 1'000'000;
        auto outcome = rt::block_on(f.runtime, client->perform(std::move(request)));
        if (!outcome) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_SharedClientPost)->Unit(benchmark::kMicrosecond);

std::size_t discard(char*, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(size * count, ' ');
    return size * count;
}

// One easy handle posting the bench body on a kept connection, as plain libcurl would.
struct BarePost {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string url;
    std::string sink;

    explicit BarePost(Fixture& f) : url(f.server->base_url() + "/v1/chat/completions") {
        headers = curl_slist_append(headers, "content-type: application/json");
        headers = curl_slist_append(headers, "authorization: Bearer bench-key");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, f.body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(f.body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    }
    ~BarePost() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    BarePost(const BarePost&) = delete;
    BarePost& operator=(const BarePost&) = delete;

    bool post() {
        sink.clear();
        if (curl_easy_perform(easy) != CURLE_OK) return false;
        auto parsed = nlohmann::json::parse(sink, nullptr, false);
        benchmark::DoNotOptimize(parsed);
        return true;
    }
};

void BM_BareCurlPost(benchmark::State& state) {
    BarePost bare(fixture());
    for (auto _ : state)
        if (!bare.post()) state.SkipWithError("curl failed");
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond);

// The same post on a thread of its own, handed over and back as an awaited exchange is: the
// least that any request the bench thread waits for can cost, whatever runs it.
void BM_BareCurlPostHandedOver(benchmark::State& state) {
    BarePost bare(fixture());
    asio::thread_pool sender(1);
    for (auto _ : state) {
        std::promise<bool> done;
        auto posted = done.get_future();
        asio::post(sender, [&bare, &done] { done.set_value(bare.post()); });
        if (!posted.get()) state.SkipWithError("curl failed");
    }
    sender.join();
}
BENCHMARK(BM_BareCurlPostHandedOver)->Unit(benchmark::kMicrosecond);

std::string million_byte_reply() {
    std::string content;
    while (content.size() < 990'000) content += "The quick brown fox jumps over the lazy dog. ";
    return chat_reply(content);
}

void BM_ReadMillionByteReply(benchmark::State& state) {
    const std::string reply = million_byte_reply();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(reply, nullptr, false);
        const bool error = value.contains("error") && !value["error"].is_null();
        auto answer = cleanup::provider::parse_reply(ProviderId::grok, value);
        if (error || !answer) state.SkipWithError("reply refused");
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadMillionByteReply)->Unit(benchmark::kMillisecond);

void BM_PlainJsonParse(benchmark::State& state) {
    const std::string reply = million_byte_reply();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(reply, nullptr, false);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);

void BM_LocalWorkerRoundTrip(benchmark::State& state) {
    auto& f = fixture();
    const fs::path dir = fs::temp_directory_path() / ("sorvane-text-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "cpu");
    fs::copy_file(TEXT_WORKER, dir / "cpu" / "sorvane-text-worker", fs::copy_options::overwrite_existing);
    fs::copy_file(TEXT_MODEL, dir / "sorvane-formatter-en.gguf", fs::copy_options::overwrite_existing);
    for (auto _ : state) {
        cleanup::local_text::runtime::WorkerRun run;
        run.worker_dir = dir / "cpu";
        run.model_dir = dir;
        run.entry = cleanup::local_text::find_entry("sorvane-formatter-en");
        run.system_text = "Format.";
        run.user_text = R"({"editable_spans":["hello there"]})";
        auto reply = rt::block_on(f.runtime, cleanup::local_text::runtime::run_worker(std::move(run)));
        if (!reply) state.SkipWithError(reply.error().message.c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_LocalWorkerRoundTrip)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SpawnTrue(benchmark::State& state) {
    platform::process::Command command;
    command.program = "/bin/true";
    for (auto _ : state) {
        auto child = platform::process::spawn(command);
        if (!child || !child->wait()) state.SkipWithError("spawn failed");
    }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
