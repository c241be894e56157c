// The live capture commands against a real recorder thread on the in-memory sound server and the
// real desktop capture store; the later subsystems' hooks record what they were asked.
#include "shell/capture/hooks.h"
#include "shell/capture/live_commands.h"

#include "app_support.h"
#include "fake_audio.h"
#include "latency/trace.h"
#include "shell/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

namespace shell {
namespace {

using namespace std::chrono_literals;
using base::Uuid;
using platform::testing::FakeAudio;
namespace fs = std::filesystem;

struct LiveHookLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::optional<std::string> attach_refusal;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// The last speech hold handed out, watched without keeping it.
struct LiveHolds {
    std::mutex mutex;
    std::weak_ptr<int> last;
    void store(std::weak_ptr<int> hold) {
        std::lock_guard lock(mutex);
        last = std::move(hold);
    }
    std::weak_ptr<int> load() {
        std::lock_guard lock(mutex);
        return last;
    }
};

std::vector<std::string> live_marks(const Uuid& id) {
    std::vector<std::string> marks;
    latency::trace_table().read(id, [&](const latency::LatencyTrace& trace) {
        for (const auto& event : trace.events) marks.emplace_back(event.stage);
    });
    return marks;
}

class LiveCapture : public ::testing::Test, protected testing::AppFixture {
protected:
    LiveCapture() {
        handle = testing::spawn_fake_recorder(audio, root / "Data" / "native-recordings", ended);
        shell = register_shell();
        shell->recorder = handle;
        auto holds = live_holds;
        app.state.manage(std::make_shared<capture::LiveCaptureServices>(
            capture::LiveCaptureServices{[holds]() -> rt::Task<std::shared_ptr<void>> {
                auto hold = std::make_shared<int>(0);
                holds->store(std::weak_ptr<int>(hold));
                co_return hold;
            }}));
        capture::register_live_capture_commands(app.commands);
    }
    ~LiveCapture() override {
        shell->recorder = {};
        handle = {};
        done.wait();
    }

    void install_hooks() {
        auto hooks = std::make_shared<capture::CaptureHooks>();
        auto log = hook_log;
        hooks->attach_mode = [log](App&, Uuid id) -> rt::Task<capture::HookResult> {
            log->add("attach_mode " + id.to_string());
            std::optional<std::string> refusal;
            {
                std::lock_guard lock(log->mutex);
                refusal = log->attach_refusal;
            }
            if (refusal) co_return base::fail(*refusal);
            co_return capture::HookResult{};
        };
        hooks->remove_captured = [log](App&, Uuid id) -> rt::Task<void> {
            log->add("remove_captured " + id.to_string());
            co_return;
        };
        hooks->discard_context = [log](App&, const std::string& attempt) { log->add("discard_context " + attempt); };
        hooks->drop_draft = [log](App&, Uuid id) -> rt::Task<void> {
            log->add("drop_draft " + id.to_string());
            co_return;
        };
        hooks->release_draft = [log](App&, Uuid id) -> rt::Task<void> {
            log->add("release_draft " + id.to_string());
            co_return;
        };
        hooks->settle_without_context = [log](App&, Uuid id) -> rt::Task<void> {
            log->add("settle_without_context " + id.to_string());
            co_return;
        };
        hooks->refresh_delivery_target = [log](App&, const std::string& attempt) {
            log->add("refresh_delivery_target " + attempt);
        };
        hooks->spawn_hint_refresh = [log](App&, Uuid id) { log->add("spawn_hint_refresh " + id.to_string()); };
        app.state.manage(hooks);
    }

    platform::testing::CapturedReply call(std::string command, std::string arguments = "{}") {
        return invoke("main", testing::main_page, std::move(command), std::move(arguments));
    }
    static std::string start_args(const Uuid& id, std::string language = "en") {
        return nlohmann::json{{"id", id.to_string()}, {"language", language}}.dump();
    }
    static std::string preview_args(const Uuid& id, std::string provider = "local") {
        return nlohmann::json{{"id", id.to_string()},
                              {"options",
                               {{"selection", {{"provider", provider}, {"model", "base"}}},
                                {"input_language", "en"},
                                {"output_language", {{"mode", "preserve"}}},
                                {"vocabulary", {{"hints", nlohmann::json::array()},
                                                {"corrections", nlohmann::json::array()},
                                                {"snippets", nlohmann::json::array()}}},
                                {"cleanup", {{"mode", "off"}}}}}}
            .dump();
    }
    nlohmann::json started(const Uuid& id) {
        const auto reply = call("capture_start", start_args(id));
        EXPECT_TRUE(reply.ok) << reply.text;
        return nlohmann::json::parse(reply.text, nullptr, false);
    }
    bool folder_of(const Uuid& id) { return fs::exists(storage::recording_dir(handle.store, id)); }

    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    recorder::RecorderHandle handle;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<LiveHookLog> hook_log = std::make_shared<LiveHookLog>();
    std::shared_ptr<LiveHolds> live_holds = std::make_shared<LiveHolds>();
};

TEST_F(LiveCapture, a_start_answers_the_live_status_and_the_recording_keeps_the_speech_hold_until_it_stops) {
    const Uuid id = Uuid::random_v4();
    const auto status = started(id);
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["id"], id.to_string());
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_TRUE(folder_of(id));
    EXPECT_EQ(live_marks(id).front(), "capture_requested");
    EXPECT_FALSE(live_holds->load().expired()) << "the live recording holds the speech engine";

    const auto stopped = call("capture_stop");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(nlohmann::json::parse(stopped.text)["active"], false);
    EXPECT_TRUE(live_holds->load().expired()) << "the stop released the hold";
    // The maintenance lock was given back: another start goes through.
    EXPECT_TRUE(call("capture_start", start_args(Uuid::random_v4())).ok);
}

TEST_F(LiveCapture, starts_are_refused_while_maintenance_history_cleanup_a_probe_or_a_quit_runs) {
    struct Case {
        const char* name;
        std::function<void(Shell&)> arrange;
        std::string text;
    };
    std::optional<rt::AsyncMutex::Guard> held;
    const std::vector<Case> cases = {
        {"maintenance", [&](Shell& s) { held = s.maintenance.try_lock(); },
         "History maintenance is in progress. Try recording again shortly."},
        {"history reload", [](Shell& s) { s.history_reloading = true; },
         "History cleanup is finishing. Try recording again after the app reloads."},
        {"probe", [](Shell& s) { s.probe = true; }, "Capture is disabled during a probe or shutdown."},
        {"quitting", [](Shell& s) { s.quitting = true; }, "Capture is disabled during a probe or shutdown."},
    };
    install_hooks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*shell);
        const Uuid id = Uuid::random_v4();
        const auto reply = call("capture_start", start_args(id));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, c.text);
        EXPECT_FALSE(folder_of(id));
        EXPECT_TRUE(live_marks(id).empty());
        held.reset();
        shell->history_reloading = false;
        shell->probe = false;
        shell->quitting = false;
    }
    EXPECT_TRUE(hook_log->taken().empty());
}

TEST_F(LiveCapture, a_refused_start_removes_the_snapshot_it_stored_and_tells_the_context_worker) {
    install_hooks();
    const Uuid id = Uuid::random_v4();
    const auto reply = call("capture_start", start_args(id, "fr"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Invalid recording configuration.");
    EXPECT_EQ(hook_log->taken(), (std::vector<std::string>{"attach_mode " + id.to_string(),
                                                           "spawn_hint_refresh " + id.to_string(),
                                                           "remove_captured " + id.to_string(),
                                                           "discard_context " + id.to_string()}));
    EXPECT_TRUE(live_holds->load().expired()) << "a refused start keeps no hold";
    EXPECT_TRUE(call("capture_start", start_args(Uuid::random_v4())).ok) << "the lock was released";
}

TEST_F(LiveCapture, a_mode_store_refusal_fails_the_start_before_the_recorder_is_asked) {
    install_hooks();
    hook_log->attach_refusal = "storage_full";
    const Uuid id = Uuid::random_v4();
    const auto reply = call("capture_start", start_args(id));
    EXPECT_EQ(reply.text, "storage_full");
    EXPECT_FALSE(folder_of(id));
    EXPECT_EQ(hook_log->taken(), std::vector<std::string>{"attach_mode " + id.to_string()});
}

TEST_F(LiveCapture, a_start_refused_before_its_mode_is_chosen_leaves_no_requested_marker) {
    install_hooks();
    hook_log->attach_refusal = "Default mode unavailable.";
    const Uuid id = Uuid::random_v4();
    EXPECT_EQ(call("capture_start", start_args(id)).text, "Default mode unavailable.");
    EXPECT_TRUE(live_marks(id).empty());
    EXPECT_FALSE(folder_of(id));
}

TEST_F(LiveCapture, a_repeated_start_of_the_live_recording_leaves_its_snapshot_and_context_alone) {
    install_hooks();
    const Uuid id = Uuid::random_v4();
    started(id);
    const auto before = hook_log->taken();
    const auto again = call("capture_start", start_args(id));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Recording is already active.");
    EXPECT_EQ(hook_log->taken(), before) << "nothing stored, nothing removed";
    EXPECT_EQ(nlohmann::json::parse(call("capture_status").text)["active"], true);
}

TEST_F(LiveCapture, a_stop_before_any_recording_answers_the_idle_status_and_marks_nothing) {
    install_hooks();
    const auto reply = call("capture_stop");
    ASSERT_TRUE(reply.ok) << reply.text;
    const auto status = nlohmann::json::parse(reply.text);
    EXPECT_EQ(status["active"], false);
    EXPECT_EQ(status["id"], nullptr);
    EXPECT_TRUE(shell->recent_stops.entries().empty());
    EXPECT_TRUE(hook_log->taken().empty());
}

TEST_F(LiveCapture, transcribe_absent_null_or_true_release_the_draft_and_only_false_drops_the_dictation) {
    install_hooks();
    for (const std::string arguments : {"{}", R"({"transcribe":null})", R"({"transcribe":true})", R"({"transcribe":false})"}) {
        SCOPED_TRACE(arguments);
        const Uuid id = Uuid::random_v4();
        started(id);
        hook_log->calls.clear();
        const auto reply = call("capture_stop", arguments);
        ASSERT_TRUE(reply.ok) << reply.text;
        const auto text = id.to_string();
        if (arguments == R"({"transcribe":false})") {
            EXPECT_EQ(hook_log->taken(),
                      (std::vector<std::string>{"drop_draft " + text, "refresh_delivery_target " + text, "drop_draft " + text,
                                                "settle_without_context " + text, "discard_context " + text}));
        } else {
            EXPECT_EQ(hook_log->taken(),
                      (std::vector<std::string>{"refresh_delivery_target " + text, "release_draft " + text}));
        }
        const auto marks = live_marks(id);
        EXPECT_NE(std::find(marks.begin(), marks.end(), "stop_accepted"), marks.end());
        EXPECT_NE(std::find(marks.begin(), marks.end(), "audio_durable"), marks.end());
    }
}

TEST_F(LiveCapture, a_second_stop_keeps_the_first_stop_instant_and_the_list_keeps_the_last_eight) {
    const Uuid first = Uuid::random_v4();
    started(first);
    ASSERT_TRUE(call("capture_stop").ok);
    const auto instant = shell->recent_stops.find(first);
    ASSERT_TRUE(instant);
    ASSERT_TRUE(call("capture_stop").ok);
    EXPECT_EQ(shell->recent_stops.find(first), instant);
    EXPECT_EQ(shell->recent_stops.entries().size(), 1u);

    for (int i = 0; i < 8; ++i) {
        started(Uuid::random_v4());
        ASSERT_TRUE(call("capture_stop").ok);
    }
    EXPECT_EQ(shell->recent_stops.entries().size(), 8u);
    EXPECT_FALSE(shell->recent_stops.find(first)) << "the oldest went first";
}

TEST_F(LiveCapture, a_recorder_that_is_gone_answers_for_status_stop_and_start) {
    shell->recorder = {};
    for (const char* command : {"capture_status", "capture_stop"}) {
        const auto reply = call(command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, "Native recorder is unavailable.") << command;
    }
    EXPECT_EQ(call("capture_start", start_args(Uuid::random_v4())).text, "Native recorder is unavailable.");
}

TEST_F(LiveCapture, a_preview_needs_a_local_model_and_the_live_recording) {
    const Uuid id = Uuid::random_v4();
    EXPECT_EQ(call("capture_preview_start", preview_args(id, "openai")).text, "Preview requires a local model.");
    EXPECT_EQ(call("capture_preview_start", preview_args(id)).text, "Capture is no longer active.");
    started(id);
    EXPECT_EQ(call("capture_preview_start", preview_args(Uuid::random_v4())).text, "Capture is no longer active.");
    EXPECT_EQ(call("capture_preview", preview_args(Uuid::random_v4())).text, "Capture is no longer active.");
    ASSERT_TRUE(call("capture_stop").ok);
    EXPECT_EQ(call("capture_preview_start", preview_args(id)).text, "Capture is no longer active.");
}

TEST_F(LiveCapture, one_preview_task_per_recording_and_the_stop_takes_its_options_out) {
    const Uuid other = Uuid::random_v4();
    jobs::TranscriptionOptions stale;
    shell->preview_options.set({{other, stale}});

    const Uuid id = Uuid::random_v4();
    started(id);
    const auto first = call("capture_preview_start", preview_args(id));
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, "null");
    EXPECT_EQ(call("capture_preview_start", preview_args(id)).text, "null");
    const auto table = shell->preview_options.get();
    ASSERT_EQ(table.size(), 1u) << "another recording's entry is evicted";
    ASSERT_TRUE(table.contains(id));
    EXPECT_TRUE(std::holds_alternative<cleanup::PolicyOff>(table.at(id).cleanup));
    EXPECT_EQ(shell->preview_tasks.get(), std::set<Uuid>{id});

    ASSERT_TRUE(call("capture_stop", R"({"transcribe":false})").ok);
    EXPECT_TRUE(shell->preview_options.get().empty());
    // With the capture over, the task ends within a pass or two.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!shell->preview_tasks.get().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(shell->preview_tasks.get().empty());
}

}  // namespace
}  // namespace shell
