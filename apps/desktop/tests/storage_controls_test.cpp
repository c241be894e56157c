// The storage commands against a real recorder thread (on the in-memory sound server), the real
// desktop capture store and a real local API runtime on the test's own data root.
#include "shell/storage_controls/storage_controls.h"

#include "app_support.h"
#include "base/time.h"
#include "fake_audio.h"
#include "jobs/records.h"
#include "json_records/records.h"
#include "limits/setting.h"
#include "limits/storage.h"
#include "recordings/folders.h"
#include "recordings/native_import.h"
#include "shell/capture/hooks.h"
#include "shell/capture_access.h"
#include "shell/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <mutex>

namespace shell {
namespace {

using base::Uuid;
using platform::testing::FakeAudio;
namespace fs = std::filesystem;

constexpr std::uint64_t storage_gib = 1'073'741'824;
constexpr const char* storage_busy = "Finish recording and transcription before clearing storage.";

// The file with its missing folders.
void storage_put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    platform::testing::put_file(path, content);
}

std::string storage_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::byte> storage_samples(std::size_t frames) {
    std::vector<std::byte> bytes(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) bytes[2 * i] = std::byte{0x40};
    return bytes;
}

class StorageControls : public ::testing::Test, protected testing::AppFixture {
protected:
    StorageControls() {
        handle = testing::spawn_fake_recorder(audio, root / "Data" / "native-recordings", ended);
        shell = register_shell();
        shell->recorder = handle;
        shell->capture = capture_over_recorder(handle);
        env.set("TAMBLE_DATA_DIR", (root / "Data").string());
        env.set("TAMBLE_DESKTOP_IN_PROCESS", "1");
        services->clear = jobs::runtime::ClearServices{};
        services->clear->lock_models = {};  // no settings state here
        app.state.manage(services);
        storage_controls::register_storage_commands(app.commands);
    }
    ~StorageControls() override {
        shell->recorder = {};
        shell->capture = nullptr;
        handle = {};
        done.wait();
    }

    // The runtime opens on first use, with the environment as the test leaves it by then.
    void open_runtime() {
        jobs::runtime::StartOptions start;
        start.env = &env;
        start.installation = desktop_settings::Installation{};
        start.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        start.run_worker = false;
        cell = std::make_shared<jobs::runtime::RuntimeCell>(std::move(start));
        services->open_runtime = [cell = cell] { return cell->get(); };
    }
    jobs::runtime::RuntimeHandle api() {
        if (!cell) open_runtime();
        auto opened = rt::block_on(runtime, cell->get());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        return opened ? *opened : nullptr;
    }

    platform::testing::CapturedReply call(std::string command, std::string arguments = "{}") {
        if (!cell) open_runtime();
        return invoke("main", testing::main_page, std::move(command), std::move(arguments));
    }
    static std::string preview_args(std::optional<std::uint64_t> before, bool history) {
        nlohmann::json args = {{"history", history}};
        if (before) args["beforeMs"] = *before;
        return args.dump();
    }
    static std::string clear_args(const std::string& id) { return R"({"previewId":")" + id + R"("})"; }
    static std::string id_of(const platform::testing::CapturedReply& reply) {
        return nlohmann::json::parse(reply.text).at("id").get<std::string>();
    }

    // A finished recording in the desktop's own store.
    Uuid record_capture() {
        const auto id = Uuid::random_v4();
        auto started = recorder::request_start(handle, id, "en");
        EXPECT_TRUE(started) << (started ? "" : started.error());
        audio->streams().back()->push(storage_samples(1600));
        (void)recorder::request_status(handle);
        (void)recorder::request_status(handle);
        auto stopped = recorder::request_stop(handle);
        EXPECT_TRUE(stopped && !stopped->active);
        return id;
    }
    // A recording only the API's store holds.
    Uuid save_api_recording(std::uint64_t created_at_ms, Uuid id = Uuid::random_v4()) {
        const auto source = root / ("source-" + id.to_string() + ".wav");
        storage_put(source, std::string(80, 'h') + std::string(3200, 's'));
        recordings::native_import::NativeRecording native;
        native.metadata = recordings::RecordingMetadata{id, created_at_ms, "audio/wav", 3280, 100,
                                                        providers::InputLanguage::en, recordings::CaptureState::complete};
        native.source = source;
        auto imported = rt::block_on(runtime, recordings::native_import::import_native_audio(*api()->recordings, native));
        EXPECT_TRUE(imported) << (imported ? "" : imported.error().message);
        return id;
    }
    Uuid save_job(const Uuid& recording, jobs::JobStatus status) {
        jobs::Job job;
        job.id = Uuid::random_v4();
        job.request.recording_id = recording;
        job.request.idempotency_key = Uuid::random_v4();
        job.request.options.selection = {providers::ProviderId::local, "base"};
        job.created_at_ms = 1'700'000'000'000 + (++job_count);
        job.updated_at_ms = job.created_at_ms;
        job.status = std::move(status);
        storage_put(job_file(job.id), json_records::to_compact(job));
        return job.id;
    }
    Uuid finished_job(const Uuid& recording) {
        return save_job(recording, jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "no", false)});
    }
    fs::path data() const { return root / "Data"; }
    fs::path job_file(const Uuid& id) const { return data() / "jobs" / (id.to_string() + ".json"); }
    fs::path api_folder(const Uuid& id) const { return data() / "recordings" / id.to_string(); }
    fs::path capture_folder(const Uuid& id) const { return data() / "native-recordings" / id.to_string(); }

    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    recorder::RecorderHandle handle;
    std::shared_ptr<Shell> shell;
    limits::setting::MapEnvironment env;
    std::shared_ptr<jobs::runtime::RuntimeCell> cell;
    std::shared_ptr<storage_controls::StorageServices> services = std::make_shared<storage_controls::StorageServices>();
    int job_count = 0;
};

TEST_F(StorageControls, the_stop_state_refuses_while_a_dictation_may_still_need_its_recordings) {
    struct Case {
        const char* name;
        recorder::RecorderResult<recorder::CaptureStatus> status;
        std::optional<std::string> session;
        bool reloading;
        std::optional<std::string> snapshot;
        std::optional<std::string> expected;
    };
    const recorder::CaptureStatus idle{};
    recorder::CaptureStatus recording{};
    recording.active = true;
    const auto state = [](std::string_view word) { return std::string(R"({"state":")") + std::string(word) + R"("})"; };
    const std::vector<Case> cases = {
        {"idle", idle, std::nullopt, false, std::nullopt, std::nullopt},
        {"recorder gone", base::fail(std::string("Native recorder is unavailable.")), std::nullopt, false, std::nullopt,
         "Native recorder is unavailable."},
        {"recording", recording, std::nullopt, false, std::nullopt, storage_busy},
        {"a start on its way", idle, "session", false, std::nullopt, storage_busy},
        {"reload pending", idle, std::nullopt, true, std::nullopt, storage_busy},
        {"capturing", idle, std::nullopt, false, state("capturing"), storage_busy},
        {"requesting", idle, std::nullopt, false, state("requesting"), storage_busy},
        {"transcribing", idle, std::nullopt, false, state("transcribing"), storage_busy},
        {"saving", idle, std::nullopt, false, state("saving"), storage_busy},
        {"queued", idle, std::nullopt, false, state("queued"), storage_busy},
        {"done", idle, std::nullopt, false, state("done"), std::nullopt},
        {"Queued in another case", idle, std::nullopt, false, state("Queued"), std::nullopt},
        {"state not text", idle, std::nullopt, false, R"({"state":3})", std::nullopt},
        {"no state", idle, std::nullopt, false, R"({"session_id":"x"})", std::nullopt},
        {"not json", idle, std::nullopt, false, "{", std::nullopt},
    };
    for (const auto& item : cases) {
        Shell subject;
        subject.pending_session_id.set(item.session);
        subject.history_reloading.store(item.reloading);
        subject.session_snapshot.set(item.snapshot);
        EXPECT_EQ(storage_controls::stop_state(subject, item.status), item.expected) << item.name;
    }
}

TEST_F(StorageControls, the_storage_limit_accepts_whole_gigabytes_from_one_to_one_hundred_thousand) {
    struct Case {
        std::uint64_t gigabytes;
        std::optional<std::uint64_t> limit;  // none: refused
    };
    const Case cases[] = {
        {0, std::nullopt},          {1, storage_gib}, {100'000, 100'000 * storage_gib}, {100'001, std::nullopt},
        {17'179'869'184, std::nullopt},
    };
    const auto before = call("storage_limit");
    ASSERT_TRUE(before.ok) << before.text;
    const auto default_bytes = nlohmann::json::parse(before.text).at("default_bytes").get<std::uint64_t>();
    std::uint64_t in_force = default_bytes;
    for (const auto& item : cases) {
        const auto reply = call("storage_limit_set", R"({"gigabytes":)" + std::to_string(item.gigabytes) + "}");
        if (!item.limit) {
            EXPECT_FALSE(reply.ok) << item.gigabytes;
            EXPECT_EQ(reply.text, "Choose a storage limit of at least 1 GB, in whole GB.") << item.gigabytes;
        } else {
            ASSERT_TRUE(reply.ok) << item.gigabytes << ": " << reply.text;
            const auto answer = nlohmann::json::parse(reply.text);
            EXPECT_EQ(answer.at("limit_bytes"), *item.limit);
            EXPECT_EQ(answer.at("default_bytes"), default_bytes);
            EXPECT_EQ(answer.at("fixed_by_environment"), false);
            in_force = *item.limit;
            const auto stored = storage_file_text(data() / "storage-limit.json");
            EXPECT_EQ(stored, R"({"device_storage_bytes":)" + std::to_string(*item.limit) + "}");
        }
        // A refusal leaves the limit in force; the usage figures report the new one at once.
        const auto usage = call("storage_status");
        ASSERT_TRUE(usage.ok) << usage.text;
        EXPECT_EQ(nlohmann::json::parse(usage.text).at("data_limit_bytes"), in_force) << item.gigabytes;
    }
}

TEST_F(StorageControls, a_limit_fixed_by_the_environment_refuses_every_change) {
    env.set("TAMBLE_DEVICE_STORAGE_BYTES", std::to_string(3 * storage_gib));
    for (std::uint64_t gigabytes : {0, 1, 5, 100'001}) {
        const auto reply = call("storage_limit_set", R"({"gigabytes":)" + std::to_string(gigabytes) + "}");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, "The storage limit is set by TAMBLE_DEVICE_STORAGE_BYTES on this computer.");
    }
    const auto limit = call("storage_limit");
    ASSERT_TRUE(limit.ok) << limit.text;
    const auto answer = nlohmann::json::parse(limit.text);
    EXPECT_EQ(answer.at("fixed_by_environment"), true);
    EXPECT_EQ(answer.at("default_bytes"), 3 * storage_gib);
    EXPECT_EQ(answer.at("limit_bytes"), 3 * storage_gib);
    EXPECT_FALSE(fs::exists(data() / "storage-limit.json"));
}

TEST_F(StorageControls, outside_the_desktop_app_the_limit_cannot_change) {
    env.set("TAMBLE_DESKTOP_IN_PROCESS", "0");
    const auto reply = call("storage_limit_set", R"({"gigabytes":5})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "The storage limit can only be changed in the desktop app.");
    const auto limit = call("storage_limit");
    ASSERT_TRUE(limit.ok) << limit.text;
    EXPECT_EQ(nlohmann::json::parse(limit.text).at("fixed_by_environment"), true);
}

TEST_F(StorageControls, the_usage_counts_audio_models_and_state_of_the_data_root) {
    const auto recording = save_api_recording(1'000);
    storage_put(root / "Models" / "model.bin", std::string(1000, 'm'));
    storage_put(root / "State" / "settings.json", std::string(10, 's'));
    const auto reply = call("storage_status");
    ASSERT_TRUE(reply.ok) << reply.text;
    const auto usage = nlohmann::json::parse(reply.text);
    EXPECT_EQ(usage.at("models_bytes"), 1000u);
    EXPECT_EQ(usage.at("state_bytes"), 10u);
    EXPECT_EQ(usage.at("audio_bytes"), fs::file_size(api_folder(recording) / "audio"));
    EXPECT_GE(usage.at("data_bytes").get<std::uint64_t>(), usage.at("audio_bytes").get<std::uint64_t>());
}

TEST_F(StorageControls, the_preview_takes_cutoffs_from_after_the_epoch_through_now) {
    constexpr std::uint64_t now = 1'800'000'000'000;
    services->unix_now = [] { return now; };
    struct Case {
        std::uint64_t before;
        bool accepted;
    };
    for (const Case item : {Case{0, false}, Case{1, true}, Case{now, true}, Case{now + 1, false}}) {
        const auto reply = call("storage_preview", preview_args(item.before, false));
        EXPECT_EQ(reply.ok, item.accepted) << item.before << ": " << reply.text;
        if (!item.accepted) {
            EXPECT_EQ(reply.text, "Choose a date through yesterday.");
        }
    }
}

TEST_F(StorageControls, history_without_a_cutoff_is_refused_before_the_maintenance_lock) {
    auto held = shell->maintenance.try_lock();
    ASSERT_TRUE(held);
    const auto history = call("storage_preview", preview_args(std::nullopt, true));
    EXPECT_EQ(history.text, "Use Delete all audio and transcripts for all history.");
    const auto plain = call("storage_preview", preview_args(std::nullopt, false));
    EXPECT_EQ(plain.text, "Recording or history maintenance is in progress.");
}

TEST_F(StorageControls, the_preview_counts_each_recording_once_and_every_job_of_it) {
    const auto capture = record_capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto now = base::unix_now_ms();
    const auto old_api = save_api_recording(now - 10'000);
    const auto at_cutoff = save_api_recording(now);
    // The capture imported into the API's store too is still one recording.
    save_api_recording(now - 20'000, capture);
    finished_job(old_api);
    finished_job(old_api);
    finished_job(at_cutoff);

    const auto cut = call("storage_preview", preview_args(now, false));
    ASSERT_TRUE(cut.ok) << cut.text;
    auto answer = nlohmann::json::parse(cut.text);
    EXPECT_EQ(answer.at("recordings"), 2u) << cut.text;  // the capture and old_api
    EXPECT_EQ(answer.at("jobs"), 2u);
    EXPECT_EQ(answer.at("history"), false);
    EXPECT_EQ(answer.at("before_ms"), now);
    const auto pending = shell->storage_preview.get();
    ASSERT_TRUE(pending);
    std::vector<Uuid> expected = {capture, old_api};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pending->selected, expected);

    const auto all = call("storage_preview", preview_args(std::nullopt, false));
    ASSERT_TRUE(all.ok) << all.text;
    answer = nlohmann::json::parse(all.text);
    EXPECT_EQ(answer.at("recordings"), 3u);
    EXPECT_EQ(answer.at("jobs"), 3u);
    EXPECT_TRUE(answer.at("before_ms").is_null());
    EXPECT_EQ(all.text.substr(0, 7), R"({"id":")");
}

TEST_F(StorageControls, with_history_a_job_keeps_its_recording_in_the_preview_after_the_audio_went) {
    const auto now = base::unix_now_ms();
    const auto recording = save_api_recording(now - 5'000);
    finished_job(recording);
    const auto first = call("storage_preview", preview_args(now, false));
    ASSERT_TRUE(first.ok) << first.text;
    ASSERT_TRUE(call("storage_clear", clear_args(id_of(first))).ok);
    shell->history_reloading.store(false);

    const auto without = call("storage_preview", preview_args(now, false));
    ASSERT_TRUE(without.ok) << without.text;
    EXPECT_EQ(nlohmann::json::parse(without.text).at("recordings"), 0u);
    const auto with = call("storage_preview", preview_args(now, true));
    ASSERT_TRUE(with.ok) << with.text;
    EXPECT_EQ(nlohmann::json::parse(with.text).at("recordings"), 1u);
    EXPECT_EQ(nlohmann::json::parse(with.text).at("jobs"), 1u);
}

TEST_F(StorageControls, clearing_with_history_removes_exactly_the_previewed_recordings) {
    const auto capture = record_capture();
    const auto now = base::unix_now_ms() + 1;
    const auto cleared = save_api_recording(now - 5'000);
    const auto first = finished_job(cleared);
    const auto second = finished_job(cleared);
    storage_put(data() / "modes" / "settings.json", R"({"revision":1})");
    storage_put(data() / "modes" / "captures" / (cleared.to_string() + ".json"), "{}");
    storage_put(data() / "modes" / "captures" / (capture.to_string() + ".json"), "{}");
    storage_put(data() / "modes" / first.to_string() / "processing.json", "{}");

    std::mutex mutex;
    std::vector<std::string> cleaned;
    std::vector<std::uint64_t> cuts;
    auto hooks = std::make_shared<capture::CaptureHooks>();
    hooks->cleanup_context = [&](App&, const std::string& attempt) -> rt::Task<capture::HookResult> {
        std::lock_guard lock(mutex);
        cleaned.push_back(attempt);
        co_return capture::HookResult{};
    };
    app.state.manage(hooks);
    services->cut_history = [&](App&, std::uint64_t before) -> rt::Task<base::Expected<void, std::string>> {
        std::lock_guard lock(mutex);
        cuts.push_back(before);
        co_return base::Expected<void, std::string>{};
    };

    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto preview = call("storage_preview", preview_args(now, true));
    ASSERT_TRUE(preview.ok) << preview.text;
    // Recorded after the preview: not in its list.
    const auto later = save_api_recording(now - 4'000);
    const auto reply = call("storage_clear", clear_args(id_of(preview)));
    ASSERT_TRUE(reply.ok) << reply.text;

    std::vector<Uuid> ids = {capture, cleared};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(reply.text, R"({"recording_ids":[")" + ids[0].to_string() + R"(",")" + ids[1].to_string() +
                              R"("],"history":true})");
    EXPECT_FALSE(fs::exists(api_folder(cleared)));
    EXPECT_FALSE(fs::exists(job_file(first)));
    EXPECT_FALSE(fs::exists(job_file(second)));
    EXPECT_FALSE(fs::exists(data() / "modes" / "captures" / (cleared.to_string() + ".json")));
    EXPECT_FALSE(fs::exists(data() / "modes" / "captures" / (capture.to_string() + ".json")));
    EXPECT_FALSE(fs::exists(data() / "modes" / first.to_string()));
    EXPECT_FALSE(fs::exists(capture_folder(capture) / "audio.wav"));
    EXPECT_TRUE(fs::exists(data() / "modes" / "settings.json"));
    EXPECT_TRUE(fs::exists(api_folder(later) / "audio"));
    EXPECT_EQ(cuts, std::vector<std::uint64_t>{now});
    std::vector<std::string> expected_cleaned = {ids[0].to_string(), ids[1].to_string()};
    EXPECT_EQ(cleaned, expected_cleaned);

    // The page has to reload before the next maintenance, and the preview is used up.
    EXPECT_TRUE(shell->history_reloading.load());
    EXPECT_EQ(call("storage_preview", preview_args(now, false)).text, storage_busy);
    shell->history_reloading.store(false);
    EXPECT_EQ(call("storage_clear", clear_args(id_of(preview))).text, "Review storage deletion again before confirming.");
}

TEST_F(StorageControls, clearing_without_history_keeps_jobs_and_touches_no_history) {
    const auto now = base::unix_now_ms();
    const auto cleared = save_api_recording(now - 5'000);
    const auto job = finished_job(cleared);
    storage_put(data() / "modes" / "captures" / (cleared.to_string() + ".json"), "{}");
    bool cut = false;
    services->cut_history = [&](App&, std::uint64_t) -> rt::Task<base::Expected<void, std::string>> {
        cut = true;
        co_return base::Expected<void, std::string>{};
    };
    std::atomic<int> cleanups{0};
    auto hooks = std::make_shared<capture::CaptureHooks>();
    hooks->cleanup_context = [&](App&, const std::string&) -> rt::Task<capture::HookResult> {
        ++cleanups;
        co_return capture::HookResult{};
    };
    app.state.manage(hooks);
    const auto preview = call("storage_preview", preview_args(now, false));
    ASSERT_TRUE(preview.ok) << preview.text;
    const auto reply = call("storage_clear", clear_args(id_of(preview)));
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, R"({"recording_ids":[")" + cleared.to_string() + R"("],"history":false})");
    EXPECT_FALSE(fs::exists(api_folder(cleared) / "audio"));
    EXPECT_TRUE(fs::exists(job_file(job)));
    EXPECT_TRUE(fs::exists(data() / "modes" / "captures" / (cleared.to_string() + ".json")));
    EXPECT_FALSE(cut);
    EXPECT_EQ(cleanups.load(), 0);
}

TEST_F(StorageControls, another_recordings_queued_job_refuses_the_clear_before_any_removal) {
    const auto now = base::unix_now_ms();
    const auto cleared = save_api_recording(now - 5'000);
    const auto job = finished_job(cleared);
    const auto preview = call("storage_preview", preview_args(now, true));
    ASSERT_TRUE(preview.ok) << preview.text;
    save_job(save_api_recording(now), jobs::Queued{});
    const auto reply = call("storage_clear", clear_args(id_of(preview)));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Wait for transcription to finish before clearing storage.");
    EXPECT_TRUE(fs::exists(api_folder(cleared) / "audio"));
    EXPECT_TRUE(fs::exists(job_file(job)));
    EXPECT_FALSE(shell->history_reloading.load());
}

TEST_F(StorageControls, a_replaced_preview_is_refused_and_the_newer_stays_pending) {
    const auto first = call("storage_preview", preview_args(std::nullopt, false));
    const auto second = call("storage_preview", preview_args(std::nullopt, false));
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(call("storage_clear", clear_args(id_of(first))).text, "Review storage deletion again before confirming.");
    const auto pending = shell->storage_preview.get();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->id.to_string(), id_of(second));
    const auto cleared = call("storage_clear", clear_args(id_of(second)));
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_EQ(cleared.text, R"({"recording_ids":[],"history":false})");
}

TEST_F(StorageControls, a_file_in_a_recording_folders_place_is_refused) {
    const auto now = base::unix_now_ms();
    const auto cleared = save_api_recording(now - 5'000);
    const auto preview = call("storage_preview", preview_args(now, true));
    ASSERT_TRUE(preview.ok) << preview.text;
    fs::remove_all(api_folder(cleared));
    storage_put(api_folder(cleared), "not a folder");
    const auto reply = call("storage_clear", clear_args(id_of(preview)));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Unexpected recording storage entry; retained history was not followed.");
    EXPECT_TRUE(fs::is_regular_file(api_folder(cleared)));
}

TEST_F(StorageControls, a_failed_history_cut_answers_its_own_sentence_and_leaves_the_reload_flag_clear) {
    const auto now = base::unix_now_ms();
    save_api_recording(now - 5'000);
    services->cut_history = [](App&, std::uint64_t) -> rt::Task<base::Expected<void, std::string>> {
        co_return base::fail(std::string("disk full"));
    };
    const auto preview = call("storage_preview", preview_args(now, true));
    ASSERT_TRUE(preview.ok) << preview.text;
    const auto reply = call("storage_clear", clear_args(id_of(preview)));
    EXPECT_EQ(reply.text, "Local transcript copies could not be cleared. Review and retry deletion.");
    EXPECT_FALSE(shell->history_reloading.load());
}

TEST_F(StorageControls, the_budget_answers_the_ledgers_count_of_the_data_directory) {
    const auto ledger = api()->ledger;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!limits::storage::budget(*ledger) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto counted = limits::storage::budget(*ledger);
    ASSERT_TRUE(counted);
    const auto reply = call("storage_budget");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, R"({"limit_bytes":)" + std::to_string(ledger->limit_bytes()) + R"(,"used_bytes":)" +
                              std::to_string(counted->used_bytes) + "}");
}

}  // namespace
}  // namespace shell
