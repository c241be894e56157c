// A job runtime that is killed from outside: it opens the store in the given data directory,
// creates one job that its worker starts transcribing (the provider never answers), and keeps
// rewriting a second, finished job until it is killed. It writes "ready" to stdout once the
// first job is transcribing.
#include "../providers/scripted_provider.h"
#include "jobs/disk.h"
#include "jobs/worker.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

#include <asio/this_coro.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

jobs::TranscriptionRequest request(std::uint8_t key) {
    jobs::TranscriptionRequest request;
    request.recording_id.bytes = {0x10, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0xA0};
    request.idempotency_key = request.recording_id;
    request.idempotency_key.bytes[15] = key;
    request.options.selection = {providers::ProviderId::openai, "whisper-1"};
    return request;
}

rt::Task<int> run(std::filesystem::path data_dir) {
    jobs::disk::JobStoreConfig config;
    config.jobs_dir = data_dir / "jobs";
    auto store = std::make_shared<jobs::disk::JobStore>(std::move(config));

    auto finished_request = request(2);
    auto finished = co_await store->create_transcription(std::move(finished_request));
    if (!finished) co_return 2;
    auto to_transcribing = co_await store->update_status(finished->id, jobs::Transcribing{});
    if (!to_transcribing) co_return 2;
    providers::Transcript transcript;
    transcript.raw_text = std::string(64 * 1024, 't');
    jobs::JobStatus done = jobs::Succeeded{jobs::TranscriptionResult{transcript, cleanup::ResultOff{}}};
    auto to_done = co_await store->update_status(finished->id, std::move(done));
    if (!to_done) co_return 2;

    auto running_request = request(1);
    auto running = co_await store->create_transcription(std::move(running_request));
    if (!running) co_return 2;

    auto provider = std::make_shared<providers_test::ScriptedProvider>();
    provider->then(providers_test::Hang{});
    jobs::runtime::Worker worker;
    worker.jobs = store;
    worker.providers = {provider};
    auto pass = jobs::runtime::run_pass(worker);
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor, std::move(pass), "pass");
    while (!provider->hanging()) co_await rt::sleep_for(std::chrono::milliseconds(1));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    // Rewrites of a finished job: only its cleanup may change.
    for (std::uint64_t n = 0;; ++n) {
        cleanup::CleanupResult cleanup = cleanup::ResultOff{};
        if (n % 2 == 1) cleanup = cleanup::ResultPending{};
        jobs::JobStatus status = jobs::Succeeded{jobs::TranscriptionResult{transcript, std::move(cleanup)}};
        auto rewritten = co_await store->update_status(finished->id, std::move(status));
        if (!rewritten) co_return 3;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    rt::Runtime runtime(2);
    return rt::block_on(runtime, run(argv[1]));
}
