// A mode store killed from outside: in the given data directory it saves three finished jobs, then
// starts a Command run (explicit), a Super snapshot run and a Command snapshot run whose pipeline
// never answers, and writes "ready <command job> <super job> <live command job>" to stdout once the
// three records are pending on disk.
#include "cleanup/modes/store.h"
#include "jobs/disk.h"
#include "recordings/disk.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace store = cleanup::modes::store;
using cleanup::modes::ModeKind;

rt::Task<api::Result<jobs::Job>> finished_job(jobs::disk::JobStore& jobs, std::uint8_t key) {
    jobs::TranscriptionRequest request;
    request.recording_id = base::Uuid::random_v4();
    request.idempotency_key = base::Uuid::random_v4();
    request.idempotency_key.bytes[15] = key;
    request.options.selection = {providers::ProviderId::openai, "whisper-1"};
    auto job = co_await jobs.create_transcription(std::move(request));
    if (!job) co_return job;
    auto started = co_await jobs.update_status(job->id, jobs::Transcribing{});
    if (!started) co_return started;
    providers::Transcript transcript;
    transcript.raw_text = "the spoken words";
    jobs::JobStatus done = jobs::Succeeded{jobs::TranscriptionResult{transcript, cleanup::ResultOff{}}};
    co_return co_await jobs.update_status(job->id, std::move(done));
}

rt::Task<int> run(std::filesystem::path data_dir) {
    jobs::disk::JobStoreConfig config;
    config.jobs_dir = data_dir / "jobs";
    std::filesystem::create_directories(config.jobs_dir);
    auto jobs = std::make_shared<jobs::disk::JobStore>(std::move(config));

    store::OpenOptions options;
    options.modes_dir = data_dir / "modes";
    options.jobs = jobs;
    options.pipeline = [](store::RunInput) -> rt::Task<api::Result<std::string>> {
        for (;;) co_await rt::sleep_for(std::chrono::seconds(60));
    };
    auto opened = co_await store::open(std::move(options));
    if (!opened) co_return 2;
    auto modes = *opened;

    auto settings = store::default_settings();
    for (auto& profile : settings.profiles)
        if (profile.kind != ModeKind::regular) profile.text_model = providers::ModelSelection{providers::ProviderId::openai, "gpt-4o"};
    auto saved = co_await store::save_settings(*modes, settings);
    if (!saved) co_return 3;

    auto command_job = co_await finished_job(*jobs, 1);
    auto super_job = co_await finished_job(*jobs, 2);
    if (!command_job || !super_job) co_return 4;

    const auto& command = saved->profiles[2];
    cleanup::modes::ProcessRequest command_request{base::Uuid::random_v4(), command.id, command.revision,
                                                   {"Editor", "selected words", "clip"}};
    auto command_run = co_await store::start_processing(modes, command_job->id, std::nullopt, command_request);
    if (!command_run) co_return 5;

    const auto& super = saved->profiles[1];
    auto with_context = super;
    with_context.context.application = true;
    cleanup::modes::CapturedMode captured{super_job->request.recording_id, with_context, {"Editor", "", "clip"}, false, false};
    const auto capture = modes->root / "captures" / (super_job->request.recording_id.to_string() + ".json");
    if (!co_await recordings::disk::create_dir_all(capture.parent_path())) co_return 6;
    if (!co_await recordings::disk::write_json_atomic(capture, captured)) co_return 6;
    cleanup::modes::ProcessRequest super_request{super_job->id, super.id, super.revision, captured.context};
    auto super_run = co_await store::start_processing(modes, super_job->id, with_context, super_request);
    if (!super_run) co_return 7;

    auto live_command_job = co_await finished_job(*jobs, 3);
    if (!live_command_job) co_return 4;
    cleanup::modes::CapturedMode command_captured{live_command_job->request.recording_id, command,
                                                  {"", "secret selection", ""}, false, false};
    const auto command_capture =
        modes->root / "captures" / (live_command_job->request.recording_id.to_string() + ".json");
    if (!co_await recordings::disk::write_json_atomic(command_capture, command_captured)) co_return 8;
    cleanup::modes::ProcessRequest live_command_request{live_command_job->id, command.id, command.revision,
                                                        command_captured.context};
    auto live_command_run = co_await store::start_processing(modes, live_command_job->id, command, live_command_request);
    if (!live_command_run) co_return 9;

    const std::string line = "ready " + command_job->id.to_string() + " " + super_job->id.to_string() + " " +
                             live_command_job->id.to_string() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    for (;;) co_await rt::sleep_for(std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    // Three runs in flight at once.
    ::setenv("TAMBLE_DEVICE_WORK_CONCURRENCY", "4", 1);
    rt::Runtime runtime(2);
    return rt::block_on(runtime, run(argv[1]));
}
