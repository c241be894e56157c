// The model manager and its managed worker: registry and install states, selection and locks,
// the start-up checks against stub workers, supervision of the real worker, the execution
// preference with its GPU-to-CPU fallback, and the import.
#include "durable_writes.h"
#include "json_records/records.h"
#include "desktop_settings/catalog.h"
#include "latency/trace.h"
#include "local_stt/engine.h"
#include "local_stt/managed.h"
#include "managed_support.h"
#include "platform/process.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <signal.h>

namespace {

using namespace local_stt::testing;
using namespace local_stt::managed;
using platform::testing::file_content;
using platform::testing::put_file;

// ---- start-up line rules -------------------------------------------------------------------------

TEST(WorkerLines, ListenerLineNeedsOnlyAPortInRange) {
    struct Case {
        std::string_view line;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {{"tamble: private listener 40123", 40123}, {"tamble: private listener +8", 8},
                          {"tamble: private listener 0", std::nullopt}, {"tamble: private listener 65536", std::nullopt},
                          {"tamble: private listener 80 ", std::nullopt}, {"tamble: private listener 80x", std::nullopt},
                          {"tamble: private listener ", std::nullopt}, {"x tamble: private listener 80", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(listener_port(c.line), c.port) << c.line;
}

TEST(WorkerLines, ModelLineMustNameTheBareFile) {
    struct Case {
        std::string_view line;
        bool expected;
    };
    const Case cases[] = {{"whisper_init_from_file: loading model from 'm.bin'", true},
                          {"whisper_init_from_file: loading model from 'm.bin'''", true},
                          {"whisper_init_from_file: loading model from '/models/m.bin'", false},
                          {"loading model from 'm.bin.part'", false}};
    for (const auto& c : cases) {
        StartupFlags flags;
        parse_whisper_line(c.line, "m.bin", flags);
        EXPECT_EQ(flags.expected_model, c.expected) << c.line;
    }
    StartupFlags flags;
    parse_whisper_line("whisper_init_with_params_no_state: use gpu    = 0", "m.bin", flags);
    parse_whisper_line("ggml_vulkan: Found 0 Vulkan devices", "m.bin", flags);
    EXPECT_TRUE(flags.cpu_backend);
    EXPECT_TRUE(flags.gpu_unavailable);
    EXPECT_FALSE(flags.gpu_backend);
}

TEST(WorkerLines, SecretsAreRedactedBeforeTheRulesSeeThem) {
    const auto identity = local_stt::WorkerIdentity::generate();
    const std::string line = "echo " + identity.capability + " and " + identity.instance_id + " \t\n";
    EXPECT_EQ(clean_line(line, identity), "echo [redacted] and [redacted]");
    EXPECT_EQ(clean_line(std::string(5000, 'a'), identity).size(), 4096u);
    EXPECT_EQ(clean_line("bad \xFF byte", identity), "bad \xEF\xBF\xBD byte");
}

// ---- registry, install states, locks -------------------------------------------------------------

TEST(Registry, LoadKeepsOnlyEntriesThatStillMatchTheirFiles) {
    ManagedRoot root;
    auto c = root.config();
    std::filesystem::create_directories(c.models_dir);
    std::filesystem::create_directories(c.state_dir);
    auto entry = [](std::string id, std::string file, std::string sha, std::uint64_t bytes) {
        return ModelArtifact{id, id, file, "https://example.invalid/" + file, "", sha, "", "", "en", bytes};
    };
    const std::string sha = std::string(64, 'a');
    std::vector<ModelArtifact> catalogue = {entry("kept", "kept.bin", sha, 4), entry("short", "short.bin", sha, 4),
                                            entry("folder", "folder.bin", sha, 4), entry("newsha", "newsha.bin", sha, 4)};
    put_file(c.models_dir / "kept.bin", "1234");
    put_file(c.models_dir / "short.bin", "123");
    std::filesystem::create_directories(c.models_dir / "folder.bin");
    put_file(c.models_dir / "newsha.bin", "1234");
    auto weights = [&](std::string file, std::string digest) {
        return R"({"file_name":")" + file + R"(","bytes":4,"sha256":")" + digest + R"(","verified_at_ms":5,"origin":"download"})";
    };
    const std::string text = R"({"version":7,"models":{"kept":)" + weights("kept.bin", sha) + R"(,"short":)" + weights("short.bin", sha) +
                             R"(,"folder":)" + weights("folder.bin", sha) + R"(,"newsha":)" + weights("newsha.bin", std::string(64, 'b')) +
                             R"(,"gone":)" + weights("gone.bin", sha) + "}}";
    put_file(c.state_dir / "models.json", text);
    auto manager = root.load(c, catalogue);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->registry().models.size(), 1u);
    EXPECT_TRUE(manager->installed_weights("kept"));
    EXPECT_EQ(json_records::to_compact(manager->install_state("short")), R"({"state":"not_installed","resumable_bytes":null})");
    EXPECT_EQ(file_content(c.state_dir / "models.json"), text);  // pruned in memory only

    // The next save writes version 1 without the pruned entries.
    platform::testing::StepLog log;
    ASSERT_TRUE(root.run(manager->delete_model("short")));
    EXPECT_TRUE(platform::testing::replaced_durably(log, c.state_dir / "models.json"));
    EXPECT_EQ(file_content(c.state_dir / "models.json"),
              R"({"version":1,"models":{"kept":)" + weights("kept.bin", sha) + "}}");
}

TEST(Registry, LoadSweepsWhatInterruptedStateWritesLeft) {
    ManagedRoot root;
    auto c = root.config();
    std::filesystem::create_directories(c.state_dir);
    const auto left = c.state_dir / "models.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp";
    put_file(left, "partial");
    std::filesystem::last_write_time(left, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(root.load(c));
    EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(Registry, InstallStatesOfUnknownAndPartlyDownloadedModels) {
    ManagedRoot root;
    auto c = root.config();
    std::filesystem::create_directories(c.models_dir);
    put_file(c.state_dir.string() + "-unused", "");
    auto manager = root.load(c);
    ASSERT_TRUE(manager);
    EXPECT_EQ(json_records::to_compact(manager->install_state("nope")), R"({"state":"failed","error":"unknown_model","resumable_bytes":null})");
    put_file(c.models_dir / "pocketsphinx-en-us.tar.part", "");
    EXPECT_EQ(json_records::to_compact(manager->install_state("pocketsphinx-en-us")), R"({"state":"not_installed","resumable_bytes":null})");
    put_file(c.models_dir / "pocketsphinx-en-us.tar.part", "12345");
    EXPECT_EQ(json_records::to_compact(manager->install_state("pocketsphinx-en-us")), R"({"state":"not_installed","resumable_bytes":5})");
    put_file(c.state_dir / "models.json", "not json");
    EXPECT_TRUE(root.load(c));  // an unreadable registry is empty, not an error
}

TEST(Locks, ModelChangesAndInferenceNeverWaitForEachOther) {
    ManagedRoot root;
    auto manager = root.load(root.config());
    ASSERT_TRUE(manager);
    auto reading = root.run(manager->try_read_models());
    ASSERT_TRUE(reading);
    auto change = root.run(manager->try_lock_models());
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().code, api::ErrorCode::idempotency_conflict);
    EXPECT_TRUE(change.error().retryable);
    EXPECT_TRUE(root.run(manager->try_read_models()));  // shared holders stack
    reading->release();
    {
        auto exclusive = root.run(manager->try_lock_models());
        ASSERT_TRUE(exclusive);
        EXPECT_FALSE(root.run(manager->try_read_models()));
    }
    ++manager->active_recordings();
    auto recording = root.run(manager->try_lock_models());
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error().message, "Finish recording before changing, importing or deleting models.");
    --manager->active_recordings();
    EXPECT_EQ(manager->select_model("nope").error().message, "Unknown local model.");
}

TEST(RecordingHold, CountsEachRecordingUntilItsLastCopyGoesAndKeepsTheCounterAlive) {
    ManagedRoot root;
    struct Case {
        const char* name;
        std::shared_ptr<desktop_settings::SpeechEngine> engine;
        std::weak_ptr<void> counter;  // what the holds keep alive
    };
    std::vector<Case> cases;
    {
        auto manager = root.load(root.config());
        ASSERT_TRUE(manager);
        cases.push_back({"managed", local_stt::speech_engine(manager), manager});
        desktop_settings::EngineConfig config{root.dir / "PlaceholderModels", root.dir / "PlaceholderState", std::nullopt, std::nullopt, 180};
        auto placeholder = desktop_settings::load_placeholder_engine(config, desktop_settings::catalog::managed_models());
        ASSERT_TRUE(placeholder);
        cases.push_back({"placeholder", *placeholder, *placeholder});
    }
    for (auto& c : cases) {
        auto first = c.engine->hold_recording();
        ASSERT_TRUE(first) << c.name;
        auto copy = first;
        auto second = c.engine->hold_recording();
        EXPECT_EQ(c.engine->active_recordings(), 2U) << c.name;
        auto refused = root.run(c.engine->try_lock_models());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message, "Finish recording before changing, importing or deleting models.") << c.name;
        first.reset();
        EXPECT_EQ(c.engine->active_recordings(), 2U) << c.name << ": a copy of the first hold remains";
        copy.reset();
        EXPECT_EQ(c.engine->active_recordings(), 1U) << c.name;
        second.reset();
        EXPECT_EQ(c.engine->active_recordings(), 0U) << c.name;
        EXPECT_TRUE(root.run(c.engine->try_lock_models())) << c.name;

        // A recording outlives the settings state that gave it its hold.
        auto last = c.engine->hold_recording();
        c.engine.reset();
        EXPECT_FALSE(c.counter.expired()) << c.name;
    }
}

rt::Task<void> end_pass_soon(ModelGuard& pass, bool& ended) {
    co_await rt::sleep_for(std::chrono::milliseconds(5));
    ended = true;
    pass.release();
}

rt::Task<void> tick_soon(bool& ticked) {
    co_await rt::sleep_for(std::chrono::milliseconds(5));
    ticked = true;
}

// Tries the lock while a supervisor pass holds it; `others` runs beside it on the same executor.
rt::Task<bool> lock_during_pass(ModelLock& lock, rt::Task<void> others, bool exclusive) {
    rt::spawn(co_await asio::this_coro::executor, std::move(others), "beside the lock");
    std::optional<ModelGuard> guard;
    if (exclusive)
        guard = co_await lock.try_exclusive();
    else
        guard = co_await lock.try_shared();
    co_return guard.has_value();
}

TEST(Locks, ASupervisorPassIsWaitedOutWhileTheExecutorRunsOn) {
    rt::Runtime runtime(1);  // one thread: a wait that held it would stop the pass and the timers
    for (const bool exclusive : {true, false}) {
        ModelLock lock;
        auto supervising = lock.try_supervise();
        ASSERT_TRUE(supervising);
        ModelGuard pass = std::move(*supervising);
        bool ended = false;
        EXPECT_TRUE(rt::block_on(runtime, lock_during_pass(lock, end_pass_soon(pass, ended), exclusive))) << exclusive;
        EXPECT_TRUE(ended) << exclusive;

        // A pass that outlasts the grace: refused, and the executor kept running meanwhile.
        supervising = lock.try_supervise();
        ASSERT_TRUE(supervising);
        bool ticked = false;
        EXPECT_FALSE(rt::block_on(runtime, lock_during_pass(lock, tick_soon(ticked), exclusive))) << exclusive;
        EXPECT_TRUE(ticked) << exclusive;
        supervising.reset();
    }
    // Any other holder is refused at once.
    ModelLock lock;
    auto inference = rt::block_on(runtime, lock.try_shared());
    ASSERT_TRUE(inference);
    EXPECT_FALSE(rt::block_on(runtime, lock.try_exclusive()));
    EXPECT_FALSE(lock.try_supervise());
}

TEST(Selection, SameModelKeepsTheGenerationOtherModelRaisesIt) {
    ManagedRoot root;
    auto manager = root.load(root.config());
    ASSERT_TRUE(manager);
    const auto start = manager->generation();
    ASSERT_TRUE(manager->select_model(std::nullopt));
    EXPECT_EQ(manager->generation(), start);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    EXPECT_EQ(manager->generation(), start + 1);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    EXPECT_EQ(manager->generation(), start + 1);
}

// ---- execution preference ------------------------------------------------------------------------

TEST(Execution, StoredPreferenceIsOneOfThreeJsonStrings) {
    struct Case {
        std::string_view text;
        ExecutionPreference expected;
        bool set_aside;
    };
    const Case cases[] = {{R"("cpu")", ExecutionPreference::cpu, false},
                          {" \"gpu\"\n", ExecutionPreference::gpu, false},
                          {R"("automatic")", ExecutionPreference::automatic, false},
                          {R"("GPU")", ExecutionPreference::automatic, true},
                          {"5", ExecutionPreference::automatic, true},
                          {"{}", ExecutionPreference::automatic, true},
                          {"", ExecutionPreference::automatic, true}};
    for (const auto& c : cases) {
        platform::testing::ScratchDir dir;
        put_file(dir / "execution.json", c.text);
        auto read = load_preference(dir.path());
        ASSERT_TRUE(read) << c.text << ": " << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.text;
        EXPECT_EQ(std::filesystem::exists(dir / "execution.json"), !c.set_aside) << c.text;
        if (c.set_aside) {
            EXPECT_EQ(file_content(dir / "execution.json.corrupt"), c.text);
        }
    }
    platform::testing::ScratchDir empty;
    EXPECT_EQ(load_preference(empty.path()).value(), ExecutionPreference::automatic);
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST(Execution, ASecondBadFileNeverReplacesTheFirstOneSetAside) {
    platform::testing::ScratchDir dir;
    put_file(dir / "execution.json.corrupt", "first");
    put_file(dir / "execution.json", "second");
    EXPECT_EQ(load_preference(dir.path()).value(), ExecutionPreference::automatic);
    EXPECT_EQ(file_content(dir / "execution.json.corrupt"), "first");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 2u);
    const auto second = names[0] == "execution.json.corrupt" ? names[1] : names[0];
    EXPECT_TRUE(second.starts_with("execution.json.") && second.ends_with(".corrupt")) << second;
    EXPECT_EQ(file_content(dir / second), "second");
}

TEST(Execution, AFileThatCannotBeReadIsTheStorageFailure) {
    platform::testing::ScratchDir dir;
    std::filesystem::create_directories(dir / "execution.json");  // reading a folder fails
    auto read = load_preference(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Model storage is unavailable; check free space and directory permissions.");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "execution.json"));
}

TEST(Execution, SavingWritesTheStringAndRestartsTheWorker) {
    ManagedRoot root;
    auto manager = root.load(root.config());
    ASSERT_TRUE(manager);
    const auto start = manager->generation();
    {
        platform::testing::StepLog log;
        ASSERT_TRUE(root.run(manager->save_preference(ExecutionPreference::cpu)));
        EXPECT_TRUE(platform::testing::replaced_durably(log, root.dir / "State" / "execution.json"));
    }
    EXPECT_EQ(file_content(root.dir / "State" / "execution.json"), R"("cpu")");
    ASSERT_TRUE(root.run(manager->save_preference(ExecutionPreference::cpu)));
    EXPECT_EQ(manager->generation(), start + 2);
    auto held = root.run(manager->try_read_models());
    auto refused = root.run(manager->save_preference(ExecutionPreference::gpu));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, api::ErrorCode::idempotency_conflict);
}

TEST(Execution, RuntimeProblemsAndAvailability) {
    ManagedRoot root;
    auto c = root.config();
    auto manager = root.load(c);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    EXPECT_EQ(manager->runtime_problem(), "compatible_runtime_missing");
    cpu_runtime(*c.runtime_dir, SPEECH_WORKER);
    EXPECT_EQ(manager->runtime_problem(), std::nullopt);
    auto snapshot = manager->snapshot();
    EXPECT_TRUE(snapshot.cpu_available);
    EXPECT_FALSE(snapshot.gpu_available);
    EXPECT_EQ(snapshot.fallback_reason, "vulkan_runtime_missing");
    EXPECT_EQ(manager->launch_choice()->runtime_dir, *c.runtime_dir / "cpu");
    ASSERT_TRUE(root.run(manager->save_preference(ExecutionPreference::gpu)));
    EXPECT_EQ(manager->runtime_problem(), "vulkan_backend_missing");

    auto no_converter = c;
    no_converter.ffmpeg = root.dir / "missing-ffmpeg";
    no_converter.state_dir = root.dir / "State2";
    auto other = root.load(no_converter);
    ASSERT_TRUE(other->select_model("pocketsphinx-en-us"));
    EXPECT_EQ(other->runtime_problem(), "ffmpeg_missing");
    auto unpackaged = c;
    unpackaged.runtime_dir.reset();
    unpackaged.state_dir = root.dir / "State3";
    EXPECT_EQ(root.load(unpackaged)->runtime_problem(), "runtime_not_packaged");
}

TEST(Execution, GpuBesideCpuInTheSameFolderIsNoCpuRuntime) {
    platform::testing::ScratchDir dir;
    gpu_runtime(dir.path(), SPEECH_WORKER);
    put_file(dir / std::string(cpu_backend_library), "x");
    EXPECT_EQ(gpu_runtime_dir(runtime_dir_candidates(dir.path(), Backend::gpu)), dir.path());
    EXPECT_EQ(cpu_runtime_dir(runtime_dir_candidates(dir.path(), Backend::cpu)), std::nullopt);
}

// ---- import --------------------------------------------------------------------------------------

TEST(Import, TheRightFileIsInstalledAndAWrongOneLeavesNothing) {
    ManagedRoot root;
    auto c = root.config();
    auto manager = root.load(c);
    ASSERT_TRUE(manager);
    put_file(root.dir / "wrong.tar", "not the model");
    auto refused = root.run(manager->import_weights(root.dir / "wrong.tar", "pocketsphinx-en-us"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Imported file size or SHA-256 does not match this model.");
    EXPECT_TRUE(std::filesystem::is_empty(c.models_dir));
    auto missing = root.run(manager->import_weights(root.dir / "absent.tar", "pocketsphinx-en-us"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, api::ErrorCode::storage_failed);

    root.install(*manager);
    auto installed = manager->installed_weights("pocketsphinx-en-us");
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->origin, "import");
    EXPECT_EQ(installed->sha256, english_model().sha256);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(c.models_dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"pocketsphinx-en-us.tar"});
    auto again = root.run(manager->import_weights(SPEECH_MODEL, "pocketsphinx-en-us"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Model weights already exist. Verify or delete the managed copy first.");
    // A fresh manager over the same folders finds the model installed.
    EXPECT_TRUE(root.load(c)->installed_weights("pocketsphinx-en-us"));
}

// ---- the managed worker --------------------------------------------------------------------------

TEST(ManagedWorker, StartsWithTheCommandLineAndIdentityOnStandardInput) {
    ManagedRoot root;
    auto c = root.config();
    cpu_runtime(*c.runtime_dir, stub("record_launch.sh"));
    auto manager = root.load(c);
    root.install(*manager);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    auto state = wait_state(*manager, failed_with(1));
    ASSERT_TRUE(failed_with(1)(state)) << describe(state);
    const auto args = file_content(c.models_dir / "launch-args.txt");
    EXPECT_NE(args.find("-m\npocketsphinx-en-us.tar\n-l\nen\n--host\n127.0.0.1\n--port\n0\n-t\n"), std::string::npos) << args;
    EXPECT_EQ(args.substr(args.size() - 10), "\n--no-gpu\n");
    const auto input = file_content(c.models_dir / "launch-stdin.txt");
    ASSERT_EQ(input.size(), 130u);
    EXPECT_EQ(input[64], '\n');
    EXPECT_EQ(input[129], '\n');
    EXPECT_EQ(input.find_first_not_of("0123456789abcdef\n"), std::string::npos);
}

TEST(ManagedWorker, EachStartFailureIsRecordedWithItsCode) {
    struct Case {
        std::string_view script;
        std::string_view code;
        std::chrono::seconds startup;
    };
    const Case cases[] = {{"no_listener.sh", "worker_start_timeout", std::chrono::seconds(1)},
                          {"wrong_instance.sh", "worker_identity_mismatch", std::chrono::seconds(30)},
                          {"exits.sh", "worker_exited_during_startup", std::chrono::seconds(30)},
                          {"no_model_line.sh", "loaded_model_mismatch", std::chrono::seconds(30)}};
    for (const auto& c : cases) {
        ManagedRoot root;
        auto config = root.config(c.startup);
        cpu_runtime(*config.runtime_dir, stub(c.script));
        auto manager = root.load(config);
        root.install(*manager);
        ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
        auto state = wait_state(*manager, failed_with(1));
        const auto* failed = std::get_if<worker::Failed>(&state);
        ASSERT_TRUE(failed) << c.script << ": " << describe(state);
        EXPECT_EQ(failed->error, c.code) << c.script;
    }
}

TEST(ManagedWorker, ThreeFailuresLeaveTheModelFailedUntilARetry) {
    ManagedRoot root;
    auto c = root.config();
    cpu_runtime(*c.runtime_dir, stub("exits.sh"));
    auto manager = root.load(c);
    root.install(*manager);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    auto state = wait_state(*manager, failed_with(3));
    ASSERT_TRUE(failed_with(3)(state)) << describe(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several supervisor passes
    EXPECT_EQ(describe(manager->worker_state()),
              R"({"state":"failed","model":"pocketsphinx-en-us","error":"worker_exited_during_startup","restarts":3})");
    EXPECT_EQ(manager->observed_markers(), std::vector<std::string>{});

    // A retry gives three more attempts; with a working runtime the first one is enough.
    cpu_runtime(*c.runtime_dir, SPEECH_WORKER);
    ASSERT_TRUE(root.run(manager->retry("pocketsphinx-en-us")));
    state = wait_state(*manager, is_ready);
    ASSERT_TRUE(is_ready(state)) << describe(state);
}

TEST(ManagedWorker, RealWorkerBecomesReadyAndIsRestartedWhenKilled) {
    ManagedRoot root;
    auto c = root.config();
    cpu_runtime(*c.runtime_dir, SPEECH_WORKER);
    auto manager = root.load(c);
    root.install(*manager);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    auto state = wait_state(*manager, is_ready);
    ASSERT_TRUE(is_ready(state)) << describe(state);
    const auto& ready = std::get<worker::Ready>(state);
    EXPECT_EQ(ready.backend, "cpu");
    EXPECT_EQ(ready.device, "CPU");
    EXPECT_EQ(ready.restarts, 0u);
    const auto markers = manager->observed_markers();
    EXPECT_EQ(markers, (std::vector<std::string>{"cpu_backend_observed", "expected_model_observed"}));
    auto worker = manager->ready_worker();
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->model_path, c.models_dir / "pocketsphinx-en-us.tar");
    EXPECT_EQ(worker->capability.size(), 64u);

    // Killed from outside: noticed, recorded, and started again with a fresh identity.
    auto before = *worker;
    const auto ready_pid = manager->ready_pid();
    ASSERT_TRUE(ready_pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*ready_pid), SIGKILL), 0);
    state = wait_state(*manager, [](const WorkerState& s) {
        const auto* r = std::get_if<worker::Ready>(&s);
        return r && r->restarts == 1;
    });
    ASSERT_TRUE(is_ready(state)) << describe(state);
    auto after = manager->ready_worker();
    ASSERT_TRUE(after);
    EXPECT_NE(after->instance_id, before.instance_id);

    // Clearing the selection stops it.
    ASSERT_TRUE(root.run(manager->try_select_model(std::nullopt)));
    state = wait_state(*manager, [](const WorkerState& s) { return std::holds_alternative<worker::Idle>(s); });
    EXPECT_TRUE(std::holds_alternative<worker::Idle>(state)) << describe(state);
    EXPECT_FALSE(manager->ready_worker());
}

TEST(ManagedWorker, AutomaticFallsBackFromAGpuThatIsNotThereToTheCpu) {
    ManagedRoot root;
    auto c = root.config();
    gpu_runtime(*c.runtime_dir, stub("gpu_none.sh"));
    cpu_runtime(*c.runtime_dir, SPEECH_WORKER);
    auto manager = root.load(c);
    root.install(*manager);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    EXPECT_EQ(manager->launch_choice()->backend, Backend::gpu);
    auto state = wait_state(*manager, is_ready);
    ASSERT_TRUE(is_ready(state)) << describe(state);
    EXPECT_EQ(std::get<worker::Ready>(state).backend, "cpu");
    EXPECT_EQ(manager->fallback_reason(), "gpu_unavailable");
    auto snapshot = manager->snapshot();
    EXPECT_TRUE(snapshot.gpu_available);
    EXPECT_TRUE(snapshot.cpu_available);
    EXPECT_EQ(snapshot.fallback_reason, "gpu_unavailable");

    // With the preference gpu there is no fallback: the failure counts.
    ASSERT_TRUE(root.run(manager->save_preference(ExecutionPreference::gpu)));
    state = wait_state(*manager, failed_with(1));
    ASSERT_TRUE(failed_with(1)(state)) << describe(state);
    EXPECT_EQ(std::get<worker::Failed>(state).error, "gpu_unavailable");
    EXPECT_EQ(manager->fallback_reason(), std::nullopt);
}

}  // namespace

// ---- the managed provider ------------------------------------------------------------------------

#include "latency/active.h"
#include "local_stt/client.h"
#include "support.h"
#include "worker_launch.h"

namespace {

TEST(ManagedProvider, AFreshDataRootTranscribesThroughTheManagedWorker) {
    ManagedRoot root;
    auto c = root.config();
    cpu_runtime(*c.runtime_dir, SPEECH_WORKER);
    auto manager = root.load(c);
    limits::setting::MapEnvironment env{};
    auto client = local_stt::Client::managed(manager, env);
    EXPECT_TRUE(client->ready());  // nothing selected
    EXPECT_FALSE(client->status().configured);
    root.install(*manager);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    EXPECT_TRUE(client->status().configured);

    const std::string sentence = "please send the quarterly report to the finance team before friday";
    const auto wav = root.dir / "sentence.wav";
    ASSERT_TRUE(speak(sentence, wav));
    auto options = local_options("pocketsphinx-en-us");
    options.input_language = providers::InputLanguage::en;
    auto audio = std::make_shared<const recordings::OpenedAudio>(opened(wav, "audio/wav"));

    auto state = wait_state(*manager, is_ready);
    ASSERT_TRUE(is_ready(state)) << describe(state);
    EXPECT_TRUE(client->ready());
    auto transcript = root.run(client->transcribe(audio, options));
    ASSERT_TRUE(transcript) << transcript.error().message;
    EXPECT_LE(word_error_rate(sentence, transcript->raw_text), 0.10) << transcript->raw_text;

    // A model change while it is selected but stopped: the texts follow the worker state.
    ASSERT_TRUE(root.run(manager->try_select_model(std::nullopt)));
    wait_state(*manager, [](const WorkerState& s) { return std::holds_alternative<worker::Idle>(s); });
    auto idle = root.run(client->transcribe(audio, options));
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().message, "No local model is loaded. Select one in Settings → Transcription, then retry the saved audio.");
    EXPECT_FALSE(client->retry_automatically(idle.error()));

    // Inference never waits for a model change.
    auto change = root.run(manager->try_lock_models());
    ASSERT_TRUE(change);
    auto busy = root.run(client->transcribe(audio, options));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, api::ErrorCode::idempotency_conflict);
}

TEST(ManagedProvider, TheAttemptsLatencyRecordCarriesTheWarmStateOfTheWorker) {
    ManagedRoot root;
    auto c = root.config();
    cpu_runtime(*c.runtime_dir, SPEECH_WORKER);
    auto manager = root.load(c);
    limits::setting::MapEnvironment env{};
    auto client = local_stt::Client::managed(manager, env);
    root.install(*manager);
    ASSERT_TRUE(manager->select_model("pocketsphinx-en-us"));
    const auto wav = root.dir / "sentence.wav";
    ASSERT_TRUE(speak("good morning", wav));
    auto options = local_options("pocketsphinx-en-us");
    options.input_language = providers::InputLanguage::en;
    auto state = wait_state(*manager, is_ready);
    ASSERT_TRUE(is_ready(state)) << describe(state);

    // The ready worker of the requested model is warm only while its health answered of late.
    struct Case {
        bool answered_healthy;
        latency::WarmState expected;
    };
    for (const Case& each : {Case{true, latency::WarmState::warm}, Case{false, latency::WarmState::unknown}}) {
        auto audio = std::make_shared<const recordings::OpenedAudio>(opened(wav, "audio/wav"));
        latency::JobFacts job;
        job.attempt_id = base::Uuid::random_v4();
        job.recording_id = audio->metadata.id;
        job.model = "pocketsphinx-en-us";
        job.phase = latency::JobPhase::transcribing;
        latency::start_record(job, root.dir / "latency.json");
        latency::start_provider_attempt(job, 0);
        latency::set_warm_state(job.recording_id, latency::WarmState::cold);  // so that every outcome is written
        client->set_last_healthy_at(each.answered_healthy ? std::optional(std::chrono::steady_clock::now()) : std::nullopt);

        auto transcript = root.run(client->transcribe(audio, options));
        ASSERT_TRUE(transcript) << transcript.error().message;
        const auto record = latency::active_records().active(job.recording_id);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->warm, each.expected) << "answered healthy: " << each.answered_healthy;
        // The bundled model is a built-in one, so the recording's trace names it.
        std::optional<latency::DetailValue> model;
        latency::trace_table().read(job.recording_id, [&](const latency::LatencyTrace& trace) {
            if (auto found = trace.details.find("model"); found != trace.details.end()) model = found->second;
        });
        EXPECT_EQ(model, latency::DetailValue(std::string("pocketsphinx-en-us")));
    }
}

}  // namespace
