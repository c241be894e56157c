// The saved-recording commands against a real recorder thread (on the in-memory sound server), the
// real desktop capture store and a real local API runtime on the test's own data folder.
#include "shell/capture/hooks.h"
#include "shell/capture/native_recording.h"
#include "shell/capture/saved_commands.h"

#include "app_support.h"
#include "fake_audio.h"
#include "jobs/records.h"
#include "json_records/records.h"
#include "latency/trace.h"
#include "limits/setting.h"
#include "recordings/folders.h"
#include "recordings/native_import.h"
#include "recordings/store.h"
#include "shell/capture_access.h"
#include "shell/request_hook.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

namespace shell {
namespace {

using namespace std::chrono_literals;
using base::Uuid;
using platform::testing::FakeAudio;
namespace fs = std::filesystem;

std::vector<std::byte> saved_samples_bytes(std::size_t frames, std::int16_t value) {
    std::vector<std::byte> bytes(frames * 2);
    const auto word = static_cast<std::uint16_t>(value);
    for (std::size_t i = 0; i < frames; ++i) {
        bytes[2 * i] = static_cast<std::byte>(word & 0xff);
        bytes[2 * i + 1] = static_cast<std::byte>(word >> 8);
    }
    return bytes;
}

// What the hooks of later subsystems were asked, in the order asked.
struct SavedHookLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::set<std::string> canceled;
    std::vector<Uuid> discarded_jobs;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class SavedCapture : public ::testing::Test, protected testing::AppFixture {
protected:
    SavedCapture() {
        handle = testing::spawn_fake_recorder(audio, root / "Data" / "native-recordings", ended, [this] {
            return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(clock_ms.load());
        });
        shell = register_shell();
        shell->recorder = handle;
        shell->capture = capture_over_recorder(handle);

        env.set("TAMBLE_DATA_DIR", (root / "Data").string());
        jobs::runtime::StartOptions start;
        start.env = &env;
        start.installation = desktop_settings::Installation{};
        start.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        start.run_worker = false;
        cell = std::make_shared<jobs::runtime::RuntimeCell>(std::move(start));
        app.state.manage(std::make_shared<capture::SavedCaptureRuntime>(capture::SavedCaptureRuntime{[cell = cell] {
            return cell->get();
        }}));
        capture::register_saved_capture_commands(app.commands);
    }

    // The recorder thread reads the store until its last handle is gone.
    ~SavedCapture() override {
        shell->recorder = {};
        shell->capture = nullptr;
        handle = {};
        done.wait();
    }

    void install_hooks() {
        auto hooks = std::make_shared<capture::CaptureHooks>();
        auto log = hook_log;
        hooks->drop_draft = [log](App&, Uuid id) -> rt::Task<void> {
            log->add("drop_draft " + id.to_string());
            co_return;
        };
        hooks->attempt_canceled = [log](App&, const std::string& attempt) {
            std::lock_guard lock(log->mutex);
            return log->canceled.contains(attempt);
        };
        hooks->discard_captured_context = [log](App&, Uuid id, std::vector<Uuid> jobs) -> rt::Task<capture::HookResult> {
            log->add("discard_captured_context " + id.to_string());
            std::lock_guard lock(log->mutex);
            log->discarded_jobs = std::move(jobs);
            co_return capture::HookResult{};
        };
        hooks->cleanup_context = [log](App&, const std::string& attempt) -> rt::Task<capture::HookResult> {
            log->add("cleanup_context " + attempt);
            co_return capture::HookResult{};
        };
        app.state.manage(hooks);
    }

    jobs::runtime::RuntimeHandle api() {
        auto opened = rt::block_on(runtime, cell->get());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        return opened ? *opened : nullptr;
    }

    platform::testing::CapturedReply call(std::string command, std::string arguments = "{}") {
        return invoke("main", testing::main_page, std::move(command), std::move(arguments));
    }
    static std::string id_args(const Uuid& id) { return R"({"id":")" + id.to_string() + R"("})"; }

    // The first request wakes the thread; the second is answered after a full turn.
    void recorder_turn() {
        (void)recorder::request_status(handle);
        (void)recorder::request_status(handle);
    }
    void start_live(const Uuid& id, std::size_t frames = 1600) {
        auto started = recorder::request_start(handle, id, "en");
        ASSERT_TRUE(started) << started.error();
        if (frames > 0) audio->streams().back()->push(saved_samples_bytes(frames, 1200));
        recorder_turn();
    }
    // A finished recording of `frames` frames in the desktop store.
    storage::Recording record_native(const Uuid& id, std::size_t frames = 1600) {
        start_live(id, frames);
        auto stopped = recorder::request_stop(handle);
        EXPECT_TRUE(stopped && !stopped->active);
        return native_record(id);
    }
    storage::Recording native_record(const Uuid& id) {
        auto found = recorder::request_recording(handle, id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : storage::Recording{};
    }
    fs::path native_dir(const Uuid& id) { return storage::recording_dir(handle.store, id); }

    // A recording only the API's store holds, imported from a WAV file outside the desktop store.
    void save_api_only(const Uuid& id, std::uint64_t created_at_ms) {
        const auto source = root / ("source-" + id.to_string() + ".wav");
        platform::testing::put_file(source, std::string(80, 'h') + std::string(3200, 's'));
        recordings::native_import::NativeRecording native;
        native.metadata = recordings::RecordingMetadata{id, created_at_ms, "audio/wav", 3280, 100,
                                                        providers::InputLanguage::he, recordings::CaptureState::complete};
        native.source = source;
        auto runtime_state = api();
        ASSERT_TRUE(runtime_state);
        auto imported = rt::block_on(runtime, recordings::native_import::import_native_audio(*runtime_state->recordings, native));
        ASSERT_TRUE(imported) << imported.error().message;
    }
    std::optional<recordings::Recording> api_record(const Uuid& id) {
        auto runtime_state = api();
        if (!runtime_state) return std::nullopt;
        auto loaded = rt::block_on(runtime, recordings::folders::load_recording(*runtime_state->recordings, id));
        if (!loaded) return std::nullopt;
        return *loaded;
    }
    bool api_audio_saved(const Uuid& id) {
        auto found = api_record(id);
        return found && std::holds_alternative<recordings::Saved>(found->audio);
    }
    // A job of the recording, written as the job store writes it.
    Uuid save_job(const Uuid& recording, jobs::JobStatus status, std::uint64_t created_at_ms = 1'700'000'000'000,
                  std::optional<Uuid> id = std::nullopt) {
        auto runtime_state = api();
        jobs::Job job;
        job.id = id ? *id : Uuid::random_v4();
        job.request.recording_id = recording;
        job.request.idempotency_key = Uuid::random_v4();
        job.request.options.selection = {providers::ProviderId::local, "base"};
        job.created_at_ms = created_at_ms;
        job.updated_at_ms = job.created_at_ms;
        job.status = std::move(status);
        platform::testing::put_file(runtime_state->jobs->jobs_dir() / (job.id.to_string() + ".json"),
                                    json_records::to_compact(job));
        return job.id;
    }

    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::atomic<std::int64_t> clock_ms{1'000'000};
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    recorder::RecorderHandle handle;
    std::shared_ptr<Shell> shell;
    limits::setting::MapEnvironment env;
    std::shared_ptr<jobs::runtime::RuntimeCell> cell;
    std::shared_ptr<SavedHookLog> hook_log = std::make_shared<SavedHookLog>();
};

nlohmann::json saved_parse(const platform::testing::CapturedReply& reply) {
    EXPECT_TRUE(reply.settled && reply.ok) << reply.text;
    return nlohmann::json::parse(reply.text, nullptr, false);
}

// The import's markers: the recorder's own ("capture_started", "first_audio") are left out.
std::vector<std::string> saved_marks(const Uuid& id) {
    std::vector<std::string> marks;
    latency::trace_table().read(id, [&](const latency::LatencyTrace& trace) {
        for (const auto& event : trace.events)
            if (event.stage.find("import") != std::string::npos) marks.emplace_back(event.stage);
    });
    return marks;
}

// ---- loading a native recording ------------------------------------------------------------------

TEST_F(SavedCapture, a_finished_recording_loads_as_api_metadata_with_its_audio_and_prepared_copy) {
    const Uuid id = Uuid::random_v4();
    const auto record = record_native(id);
    auto loaded = transcription::load_native_recording(handle, id, false);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->metadata, (recordings::RecordingMetadata{id, record.created_at_ms, record.mime_type,
                                                               record.byte_length, record.duration_ms,
                                                               providers::InputLanguage::en,
                                                               recordings::CaptureState::complete}));
    EXPECT_EQ(loaded->metadata.byte_length, 80u + 3200u);
    EXPECT_EQ(loaded->source, native_dir(id) / "audio.wav");
    ASSERT_TRUE(loaded->prepared);
    EXPECT_EQ(loaded->prepared->path, native_dir(id) / "prepared.pcm");
    EXPECT_EQ(loaded->prepared->byte_length, 3200u);

    // Without the stamp the final load goes on without prepared audio.
    fs::remove(native_dir(id) / "prepared.json");
    auto unprepared = transcription::load_native_recording(handle, id, false);
    ASSERT_TRUE(unprepared) << unprepared.error();
    EXPECT_FALSE(unprepared->prepared);
}

TEST_F(SavedCapture, loading_refuses_what_the_mode_does_not_allow) {
    const Uuid finished = Uuid::random_v4();
    record_native(finished);
    const Uuid live = Uuid::random_v4();
    start_live(live);
    struct Case {
        const char* name;
        Uuid id;
        bool preview;
        std::string_view error;
    };
    const Case cases[] = {
        {"final, live capture", live, false, transcription::stop_before_transcription_message},
        {"final, unknown id", Uuid::random_v4(), false, transcription::recording_not_found_message},
        {"preview, finished recording", finished, true, recorder::preview_unavailable_message},
        {"preview, unknown id", Uuid::random_v4(), true, recorder::preview_unavailable_message},
    };
    for (const auto& c : cases) {
        auto loaded = transcription::load_native_recording(handle, c.id, c.preview);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), c.error) << c.name;
    }
    // The refused final load left the live capture running.
    auto status = recorder::request_status(handle);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->active);
    EXPECT_EQ(status->id, live);

    const recorder::RecorderHandle gone{nullptr, handle.store};
    auto unreachable = transcription::load_native_recording(gone, finished, false);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), recorder::unavailable_message);
}

TEST_F(SavedCapture, a_preview_load_counts_every_sample_of_the_live_capture) {
    const Uuid live = Uuid::random_v4();
    start_live(live, 1600);
    audio->streams().back()->push(saved_samples_bytes(160, 900));
    recorder_turn();
    auto loaded = transcription::load_native_recording(handle, live, true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->metadata.capture_state, recordings::CaptureState::capturing);
    EXPECT_EQ(loaded->metadata.byte_length, 80u + 2u * 1760u);
    ASSERT_TRUE(loaded->prepared);
    EXPECT_GT(loaded->prepared->byte_length, 0u);
}

TEST_F(SavedCapture, an_edited_record_outside_the_known_words_is_invalid_metadata) {
    const struct {
        const char* key;
        const char* value;
    } cases[] = {{"input_language", "fr"}, {"input_language", "EN"}, {"capture_state", "paused"}};
    for (const auto& c : cases) {
        const Uuid id = Uuid::random_v4();
        record_native(id);
        const auto file = native_dir(id) / "recording.json";
        auto value = nlohmann::json::parse(platform::testing::file_content(file));
        value[c.key] = c.value;
        platform::testing::put_file(file, value.dump());
        auto loaded = transcription::load_native_recording(handle, id, false);
        ASSERT_FALSE(loaded) << c.key << " " << c.value;
        EXPECT_EQ(loaded.error(), transcription::invalid_recording_metadata_message) << c.key << " " << c.value;
    }
}

// ---- capture_list and capture_get ----------------------------------------------------------------

TEST_F(SavedCapture, the_list_merges_both_stores_newest_first_with_the_desktop_record_winning) {
    const Uuid both = Uuid::random_v4();
    const auto desktop = record_native(both);
    ASSERT_TRUE(call("capture_import", id_args(both)).ok);
    const Uuid same_time = Uuid::random_v4();
    save_api_only(same_time, desktop.created_at_ms);
    const Uuid newest = Uuid::random_v4();
    save_api_only(newest, desktop.created_at_ms + 60'000);
    // One damaged record in each store.
    platform::testing::put_file(native_dir(Uuid::random_v4()) / "recording.json", "{not json");
    platform::testing::put_file(root / "Data" / "recordings" / Uuid::random_v4().to_string() / "recording.json", "[]");

    const auto list = saved_parse(call("capture_list"));
    ASSERT_TRUE(list.is_array()) << list.dump();
    ASSERT_EQ(list.size(), 3u) << list.dump();
    EXPECT_EQ(list[0]["id"], newest.to_string());
    EXPECT_EQ(list[1]["id"], both.to_string());
    EXPECT_EQ(list[2]["id"], same_time.to_string());

    // The API-only form: one chunk, no audio format.
    EXPECT_EQ(list[0]["chunk_count"], 1);
    EXPECT_FALSE(list[0].contains("sample_rate"));
    EXPECT_FALSE(list[0].contains("channels"));
    EXPECT_EQ(list[0]["input_language"], "he");
    EXPECT_EQ(list[0]["capture_state"], "complete");
    // The desktop form, exactly as the desktop store keeps it.
    EXPECT_EQ(list[1].dump(), nlohmann::json::parse(json_records::to_compact(desktop)).dump());
    EXPECT_EQ(list[1]["sample_rate"], 16000);
    EXPECT_EQ(list[1]["channels"], 1);
}

TEST_F(SavedCapture, an_empty_machine_lists_an_empty_array) {
    const auto reply = call("capture_list");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "[]");
}

TEST_F(SavedCapture, get_answers_either_store_and_null_for_an_unknown_or_deleted_id) {
    const Uuid native = Uuid::random_v4();
    const auto desktop = record_native(native);
    const Uuid retained = Uuid::random_v4();
    save_api_only(retained, 1'700'000'000'123);

    auto got = call("capture_get", id_args(native));
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, json_records::to_compact(desktop));

    got = call("capture_get", id_args(retained));
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, R"({"id":")" + retained.to_string() +
                            R"(","created_at_ms":1700000000123,"input_language":"he","duration_ms":100,)"
                            R"("byte_length":3280,"mime_type":"audio/wav","capture_state":"complete","chunk_count":1})");

    got = call("capture_get", id_args(Uuid::random_v4()));
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, "null");

    // A deleted recording's tombstone is no recording to show.
    ASSERT_EQ(call("capture_delete", id_args(retained)).text, "null");
    got = call("capture_get", id_args(retained));
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, "null");
}

TEST_F(SavedCapture, without_the_recorder_get_fails_and_list_leaves_out_nothing_finished) {
    const Uuid id = Uuid::random_v4();
    record_native(id);
    shell->recorder = recorder::RecorderHandle{nullptr, handle.store};
    const auto got = call("capture_get", id_args(id));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, recorder::unavailable_message);
    const auto list = saved_parse(call("capture_list"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id.to_string());
}

// ---- capture_import ------------------------------------------------------------------------------

TEST_F(SavedCapture, importing_twice_succeeds_and_the_api_holds_the_audio) {
    const Uuid id = Uuid::random_v4();
    record_native(id);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto reply = call("capture_import", id_args(id));
        ASSERT_TRUE(reply.ok) << attempt << ": " << reply.text;
        EXPECT_EQ(reply.text, "null");
    }
    EXPECT_TRUE(api_audio_saved(id));
    // The native copy stays where it was.
    EXPECT_TRUE(fs::exists(native_dir(id) / "audio.wav"));

    // Gone from the desktop store since: the API's copy answers.
    ASSERT_TRUE(recorder::request_delete_audio(handle, id));
    const auto again = call("capture_import", id_args(id));
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.text, "null");

    const auto unknown = call("capture_import", id_args(Uuid::random_v4()));
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, capture::saved_audio_unavailable_message);
}

TEST_F(SavedCapture, importing_the_live_recording_is_refused_with_the_loaders_text) {
    const Uuid live = Uuid::random_v4();
    start_live(live);
    const auto reply = call("capture_import", id_args(live));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, transcription::stop_before_transcription_message);
    EXPECT_FALSE(api_record(live));
    EXPECT_FALSE(fs::exists(root / "Data" / "recordings" / live.to_string()));
}

TEST_F(SavedCapture, an_import_waits_for_the_maintenance_lock_between_its_two_markers) {
    const Uuid id = Uuid::random_v4();
    record_native(id);
    auto held = shell->maintenance.try_lock();
    ASSERT_TRUE(held);
    auto reply = std::async(std::launch::async, [&] { return call("capture_import", id_args(id)); });
    // The command has asked; it can get no further while the lock is held.
    while (saved_marks(id).empty()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(saved_marks(id), std::vector<std::string>{"audio_import_requested"});
    EXPECT_FALSE(api_record(id));
    held->unlock();
    const auto answer = reply.get();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(saved_marks(id),
              (std::vector<std::string>{"audio_import_requested", "audio_import_lock_acquired", "import_budget_requested",
                                        "import_budget_acquired", "audio_imported"}));
    EXPECT_TRUE(api_audio_saved(id));
}

// ---- capture_delete ------------------------------------------------------------------------------

TEST_F(SavedCapture, deleting_the_live_recording_is_refused_and_others_go_through) {
    install_hooks();
    const Uuid other = Uuid::random_v4();
    record_native(other);
    const Uuid live = Uuid::random_v4();
    start_live(live);
    const auto refused = call("capture_delete", id_args(live));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, recorder::delete_live_message);
    EXPECT_TRUE(fs::exists(native_dir(live) / "audio.wav"));
    EXPECT_TRUE(hook_log->taken().empty());

    const auto deleted = call("capture_delete", id_args(other));
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_FALSE(fs::exists(native_dir(other)));
}

TEST_F(SavedCapture, deleting_an_unknown_id_succeeds_and_still_clears_its_context) {
    install_hooks();
    const Uuid id = Uuid::random_v4();
    const auto reply = call("capture_delete", id_args(id));
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(hook_log->taken(), (std::vector<std::string>{"drop_draft " + id.to_string(),
                                                           "discard_captured_context " + id.to_string(),
                                                           "cleanup_context " + id.to_string()}));
}

TEST_F(SavedCapture, an_unfinished_job_keeps_both_copies) {
    struct Case {
        const char* name;
        jobs::JobStatus status;
        bool deleted;
    };
    const Case cases[] = {
        {"queued", jobs::Queued{}, false},
        {"transcribing", jobs::Transcribing{}, false},
        {"failed", jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "Provider failed.", false)}, true},
    };
    for (const auto& c : cases) {
        const Uuid id = Uuid::random_v4();
        record_native(id);
        ASSERT_TRUE(call("capture_import", id_args(id)).ok) << c.name;
        save_job(id, c.status);
        const auto jobs_store = api()->jobs;
        const std::uint64_t cursor = jobs_store->events().current_sequence();
        const auto reply = call("capture_delete", id_args(id));
        // A deletion that ran leaves every earlier job-event cursor stale; a refused one none.
        EXPECT_EQ(jobs_store->events().since(cursor).gap, c.deleted) << c.name;
        if (c.deleted) {
            EXPECT_TRUE(reply.ok) << c.name << ": " << reply.text;
        } else {
            EXPECT_FALSE(reply.ok) << c.name;
            EXPECT_EQ(reply.text, capture::delete_active_jobs_message) << c.name;
        }
        EXPECT_EQ(api_audio_saved(id), !c.deleted) << c.name;
        EXPECT_EQ(fs::exists(native_dir(id) / "audio.wav"), !c.deleted) << c.name;
    }
}

TEST_F(SavedCapture, saved_attempts_group_the_jobs_by_recording_in_id_order_with_the_newest_as_the_job) {
    EXPECT_EQ(saved_parse(call("saved_attempts")), nlohmann::json::array());

    std::array<Uuid, 2> recordings{Uuid::random_v4(), Uuid::random_v4()};
    std::sort(recordings.begin(), recordings.end());
    std::array<Uuid, 2> tied{Uuid::random_v4(), Uuid::random_v4()};
    std::sort(tied.begin(), tied.end());
    // The later recording was made first; the earlier one was transcribed three times, the last two
    // in the same millisecond.
    const Uuid lone = save_job(recordings[1], jobs::Queued{}, 1'700'000'000'000);
    const Uuid oldest = save_job(recordings[0], jobs::Queued{}, 1'700'000'000'100);
    save_job(recordings[0], jobs::Queued{}, 1'700'000'000'200, tied[1]);
    save_job(recordings[0], jobs::Transcribing{}, 1'700'000'000'200, tied[0]);

    const auto attempts = saved_parse(call("saved_attempts"));
    ASSERT_TRUE(attempts.is_array() && attempts.size() == 2) << attempts.dump();
    EXPECT_EQ(attempts[0]["id"], recordings[0].to_string());
    EXPECT_EQ(attempts[0]["job"]["id"], tied[1].to_string()) << "the greater id wins a tie";
    EXPECT_EQ(attempts[0]["request"], attempts[0]["job"]["request"]);
    ASSERT_EQ(attempts[0]["history"].size(), 2u) << attempts.dump();
    EXPECT_EQ(attempts[0]["history"][0]["id"], oldest.to_string());
    EXPECT_EQ(attempts[0]["history"][1]["id"], tied[0].to_string());
    EXPECT_EQ(attempts[1]["id"], recordings[1].to_string());
    EXPECT_EQ(attempts[1]["job"]["id"], lone.to_string());
    EXPECT_EQ(attempts[1]["history"], nlohmann::json::array());
    const auto reply = call("saved_attempts");
    EXPECT_EQ(reply.text.find(R"({"id":")"), 1u) << "members in the order id, request, job, history: " << reply.text;
    EXPECT_LT(reply.text.find(R"(,"request":)"), reply.text.find(R"(,"job":)")) << reply.text;
    EXPECT_LT(reply.text.find(R"(,"job":)"), reply.text.find(R"(,"history":)")) << reply.text;

    const auto refused = invoke("overlay", testing::overlay_page, "saved_attempts", "{}");
    EXPECT_EQ(refused.text, "Untrusted document.");
}

TEST_F(SavedCapture, a_copy_in_only_one_store_is_deleted) {
    const Uuid api_only = Uuid::random_v4();
    save_api_only(api_only, 1'700'000'000'000);
    auto reply = call("capture_delete", id_args(api_only));
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    ASSERT_TRUE(api_record(api_only));
    EXPECT_TRUE(std::holds_alternative<recordings::Deleted>(api_record(api_only)->audio));

    const Uuid desktop_only = Uuid::random_v4();
    record_native(desktop_only);
    reply = call("capture_delete", id_args(desktop_only));
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_FALSE(fs::exists(native_dir(desktop_only)));
    EXPECT_EQ(saved_parse(call("capture_list")), nlohmann::json::array());
}

TEST_F(SavedCapture, a_canceled_attempt_with_jobs_has_its_context_discarded) {
    install_hooks();
    const auto finished = jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "Provider failed.", false)};

    // Went on to its jobs: the context stays with them.
    const Uuid kept = Uuid::random_v4();
    record_native(kept);
    ASSERT_TRUE(call("capture_import", id_args(kept)).ok);
    save_job(kept, finished);
    ASSERT_TRUE(call("capture_delete", id_args(kept)).ok);
    EXPECT_EQ(hook_log->taken(), std::vector<std::string>{"drop_draft " + kept.to_string()});
    EXPECT_FALSE(api_audio_saved(kept));
    EXPECT_FALSE(fs::exists(native_dir(kept)));

    const Uuid canceled = Uuid::random_v4();
    record_native(canceled);
    ASSERT_TRUE(call("capture_import", id_args(canceled)).ok);
    const Uuid first_job = save_job(canceled, finished);
    const Uuid second_job = save_job(canceled, finished);
    {
        std::lock_guard lock(hook_log->mutex);
        hook_log->canceled.insert(canceled.to_string());
        hook_log->calls.clear();
    }
    const auto reply = call("capture_delete", id_args(canceled));
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(hook_log->taken(), (std::vector<std::string>{"drop_draft " + canceled.to_string(),
                                                           "discard_captured_context " + canceled.to_string(),
                                                           "cleanup_context " + canceled.to_string()}));
    std::vector<Uuid> expected_jobs{first_job, second_job};
    std::sort(expected_jobs.begin(), expected_jobs.end());  // listed by (created_at_ms, id)
    EXPECT_EQ(hook_log->discarded_jobs, expected_jobs);
}

TEST_F(SavedCapture, a_failing_context_step_is_the_answer) {
    install_hooks();
    auto hooks = app.state.try_get<capture::CaptureHooks>();
    hooks->cleanup_context = [](App&, const std::string&) -> rt::Task<capture::HookResult> {
        co_return base::fail(std::string("Context cleanup is busy. Try again."));
    };
    const auto reply = call("capture_delete", id_args(Uuid::random_v4()));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Context cleanup is busy. Try again.");
}

TEST_F(SavedCapture, a_deletion_while_maintenance_runs_is_refused_at_once) {
    const Uuid id = Uuid::random_v4();
    record_native(id);
    auto held = shell->maintenance.try_lock();
    ASSERT_TRUE(held);
    const auto reply = call("capture_delete", id_args(id));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, capture::maintenance_busy_message);
    EXPECT_TRUE(fs::exists(native_dir(id) / "audio.wav"));
}

// ---- the shell's capture access over the recorder ------------------------------------------------

TEST_F(SavedCapture, capture_access_answers_the_recorders_status_records_and_live_audio) {
    const auto access = capture_over_recorder(handle);
    EXPECT_EQ(access->folder(), handle.store.folder);
    const Uuid live = Uuid::random_v4();
    start_live(live, 1600);
    clock_ms += 1000;  // the next turn commits
    recorder_turn();

    auto status = access->request_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->active);
    EXPECT_EQ(status->id, live);
    EXPECT_TRUE(access->request_session_state());
    auto record = access->load_recording(live);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->byte_length, 80u + 3200u);
    EXPECT_EQ((*record)->capture_state, storage::capture_state_capturing);
    auto missing = access->load_recording(Uuid::random_v4());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    const auto answer = preview_audio_answer(*access, live);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(std::get<std::string>(answer.body).size(), 80u + 3200u);

    const auto without = capture_over_recorder(recorder::RecorderHandle{nullptr, handle.store});
    auto refused = without->request_status();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), recorder::unavailable_message);
}

}  // namespace
}  // namespace shell
