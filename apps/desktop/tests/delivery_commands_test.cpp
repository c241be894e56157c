// deliver_transcript and prepare_delivery as the main page calls them: the refusals in their order,
// the job claimed once, the target chosen by the preference and the mode, the answer with the
// application's name, State/last-delivery.json and the notices.
#include "app_support.h"
#include "fake_accessibility.h"
#include "fake_clipboard.h"
#include "fake_target_windows.h"
#include "latency/trace.h"
#include "runtime/time.h"
#include "shell/delivery/delivery.h"
#include "shell/shortcut/session.h"
#include "vocabulary/storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::Uuid;
using platform::target::FakeTargetWindows;
using platform::target::Target;
namespace d = shell::delivery;

const Target commands_editor{0x1200001, 777, 4100};
const Target commands_terminal{0x1400007, 888, 4200};

class DeliveryCommands : public ::testing::Test, protected shell::testing::AppFixture {
protected:
    DeliveryCommands() {
        d::reset_early_readers();
        shell = register_shell();
        windows = std::make_shared<FakeTargetWindows>();
        windows->add_window(commands_editor.window, commands_editor.process_id, commands_editor.process_start,
                            {"gedit", "Gedit"});
        windows->add_window(commands_terminal.window, commands_terminal.process_id, commands_terminal.process_start,
                            {"xterm", "XTerm"});
        windows->active = commands_editor.window;
        windows->focus = commands_editor.window;
        d::install_delivery_hooks(app, windows);
        services = std::make_shared<d::DeliveryServices>();
        services->clipboard = clipboard;
        services->accessibility = accessibility;
        services->desktop_dirs = [] { return std::vector<std::filesystem::path>{}; };
        services->preferences = [this] { return preferences; };
        services->load_job = [this](Uuid id) -> rt::Task<base::Expected<jobs::Job, std::string>> {
            std::lock_guard lock(mutex);
            const auto found = job_table.find(id);
            if (found == job_table.end()) co_return base::fail(std::string(d::job_unavailable_message));
            co_return found->second;
        };
        d::install_delivery(app, services);
        shell::shortcut_services(app)->show_notice = [this](shell::App&, const shell::NoticeRequest& notice) {
            std::lock_guard lock(mutex);
            notices.push_back(notice);
        };
        d::register_delivery_commands(app.commands);
    }

    // A recorded, succeeded dictation: the shortcut remembered the editor, the page reported it.
    std::pair<Uuid, Uuid> dictation(std::string text = "hello", bool register_session = true) {
        const Uuid recording = Uuid::random_v4();
        const Uuid job_id = Uuid::random_v4();
        jobs::Job job;
        job.id = job_id;
        job.request.recording_id = recording;
        jobs::TranscriptionResult result;
        result.transcript.raw_text = std::move(text);
        job.status = jobs::Succeeded{result};
        {
            std::lock_guard lock(mutex);
            job_table[job_id] = job;
        }
        if (register_session) {
            d::remember_target(app, recording.to_string());
            d::delivery_state(app)->targets.mark_capturing(recording.to_string());
        }
        return {recording, job_id};
    }

    platform::testing::CapturedReply deliver(const std::string& session, const std::string& job,
                                             const std::string& text) {
        return invoke("main", shell::testing::main_page, "deliver_transcript",
                      nlohmann::json{{"sessionId", session}, {"jobId", job}, {"text", text}}.dump());
    }
    platform::testing::CapturedReply deliver(const std::pair<Uuid, Uuid>& ids, const std::string& text = "hello") {
        return deliver(ids.first.to_string(), ids.second.to_string(), text);
    }
    std::vector<shell::NoticeRequest> seen_notices() {
        std::lock_guard lock(mutex);
        return notices;
    }
    nlohmann::json last_delivery() {
        std::ifstream in(root / "State" / "last-delivery.json");
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str(), nullptr, false);
    }

    std::shared_ptr<shell::Shell> shell;
    std::shared_ptr<FakeTargetWindows> windows;
    std::shared_ptr<platform::testing::FakeClipboard> clipboard = std::make_shared<platform::testing::FakeClipboard>();
    std::shared_ptr<platform::testing::FakeAccessibility> accessibility =
        std::make_shared<platform::testing::FakeAccessibility>();
    std::shared_ptr<d::DeliveryServices> services;
    d::DeliveryPreferences preferences{"start", false, false};
    std::mutex mutex;
    std::map<Uuid, jobs::Job> job_table;
    std::vector<shell::NoticeRequest> notices;
};

TEST_F(DeliveryCommands, refusals_come_in_their_order) {
    const auto ids = dictation();
    const std::string session = ids.first.to_string();
    const std::string job = ids.second.to_string();
    const auto other = dictation("other");
    const auto unregistered = dictation("hello", false);
    std::string upper = session;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string session, job, text;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"empty text beats a bad session", "x", "y", "", d::unusable_text_message},
        {"white space only", session, job, " \t\n\u00a0\u3000", d::unusable_text_message},
        {"a NUL inside", session, job, std::string("he\0llo", 6), d::unusable_text_message},
        {"one byte over 4 MiB", session, job, std::string(d::delivery_text_limit + 1, 'a'), d::unusable_text_message},
        {"a session that is no UUID", "session-1", "y", "hello", d::invalid_session_message},
        {"a job that is no UUID", session, "job-1", "hello", d::invalid_job_message},
        {"an unknown job", session, Uuid::random_v4().to_string(), "hello", d::job_unavailable_message},
        {"another dictation's job", session, other.second.to_string(), "hello", d::not_this_dictation_message},
        {"a session of another run", unregistered.first.to_string(), unregistered.second.to_string(), "hello",
         d::not_this_run_message},
        {"the session in other letters", upper, job, "hello", d::not_this_run_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = deliver(c.session, c.job, c.text);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, c.error);
    }
    // None of them claimed the job: it is still delivered once.
    const auto reply = deliver(ids);
    EXPECT_TRUE(reply.ok) << reply.text;
}

TEST_F(DeliveryCommands, exactly_four_mib_passes_and_is_copied) {
    const std::string text(d::delivery_text_limit, 'a');
    const auto ids = dictation(text);
    const auto reply = deliver(ids, text);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(clipboard->text(), text);
}

TEST_F(DeliveryCommands, a_job_is_delivered_once_even_when_the_first_call_failed) {
    const auto ids = dictation();
    services->clipboard = nullptr;
    auto reply = deliver(ids);
    EXPECT_EQ(reply.text, d::owner_unavailable_message);
    services->clipboard = clipboard;
    reply = deliver(ids);
    EXPECT_EQ(reply.text, d::already_delivered_message);
    EXPECT_TRUE(clipboard->writes().empty());
}

TEST_F(DeliveryCommands, a_canceled_or_pushed_out_session_is_not_inserted) {
    const auto canceled = dictation();
    d::delivery_state(app)->targets.mark_canceled(canceled.first.to_string());
    EXPECT_EQ(deliver(canceled).text, d::not_this_run_message);

    const auto old = dictation();
    for (int i = 0; i < 32; ++i) d::delivery_state(app)->targets.mark_capturing("newer-" + std::to_string(i));
    EXPECT_EQ(deliver(old).text, d::not_this_run_message);
}

TEST_F(DeliveryCommands, a_paste_answers_with_the_application_and_leaves_its_record) {
    const auto ids = dictation();
    shell->recent_stops.record(ids.first, std::chrono::steady_clock::now() - 1500ms);
    latency::mark(ids.first, "stop_accepted");
    const auto reply = deliver(ids);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, R"({"copied":true,"pasted":true,"message":"Copied; paste sent to the active application.",)"
                          R"("app":"Gedit"})");
    ASSERT_EQ(windows->pastes.size(), 1u);
    EXPECT_EQ(windows->pastes[0].focus, commands_editor.window);
    EXPECT_TRUE(d::delivery_state(app)->targets.paste_sent(ids.first.to_string()));

    const auto record = last_delivery();
    EXPECT_EQ(record["copied"], true);
    EXPECT_EQ(record["pasted"], true);
    EXPECT_EQ(record["message"], d::paste_sent_message);
    ASSERT_TRUE(record.contains("stop_to_delivery_ms"));
    EXPECT_GE(record["stop_to_delivery_ms"].get<std::uint64_t>(), 1500u);
    EXPECT_TRUE(record.contains("stages"));
    EXPECT_FALSE(record.contains("app"));

    const auto shown = seen_notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Pasted");
    EXPECT_EQ(shown[0].detail, "Your text is in.");
    EXPECT_EQ(shown[0].hold_ms, 350u);
    EXPECT_EQ(shown[0].tone, "done");
}

TEST_F(DeliveryCommands, without_a_target_the_text_is_copied_with_a_notice_and_no_app) {
    windows->active = std::nullopt;
    const auto ids = dictation();
    const auto reply = deliver(ids);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, R"({"copied":true,"pasted":false,"message":"Copied to clipboard. Paste it where you need it."})");
    const auto record = last_delivery();
    EXPECT_EQ(record, nlohmann::json::parse(
                          R"({"copied":true,"message":"Copied to clipboard. Paste it where you need it.","pasted":false})"));
    const auto shown = seen_notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Copied");
    EXPECT_EQ(shown[0].detail, d::copy_only_message);
    EXPECT_EQ(shown[0].hold_ms, 2600u);
}

TEST_F(DeliveryCommands, the_stop_window_is_used_when_asked_except_for_a_command_mode) {
    preferences.paste_into = "stop";
    auto ids = dictation();
    windows->active = commands_terminal.window;
    windows->focus = commands_terminal.window;
    d::remember_stop_target(app, ids.first.to_string());
    const auto first = deliver(ids);
    ASSERT_TRUE(first.ok) << first.text;
    ASSERT_EQ(windows->pastes.size(), 1u);
    EXPECT_EQ(windows->pastes[0].focus, commands_terminal.window);
    EXPECT_EQ(windows->pastes[0].keys, platform::target::PasteKeys::ctrl_shift_v);

    // A command-mode dictation edits the selection where it began.
    services->read_outcome = [](shell::App&, Uuid) -> rt::Task<base::Expected<d::ModeOutcome, std::string>> {
        co_return d::ModeOutcome{true, true, true, std::string("hello")};
    };
    services->check_selection = [](shell::App&, const std::string&) { return true; };
    windows->active = commands_editor.window;
    ids = dictation();
    windows->active = commands_terminal.window;
    d::remember_stop_target(app, ids.first.to_string());
    const auto reply = deliver(ids);
    ASSERT_TRUE(reply.ok) << reply.text;
    ASSERT_EQ(windows->pastes.size(), 2u);
    EXPECT_EQ(windows->pastes[1].focus, commands_editor.window);
}

TEST_F(DeliveryCommands, a_dictation_with_a_mode_takes_only_its_successful_result) {
    struct Case {
        const char* what;
        d::ModeOutcome outcome;
        std::string text;
        std::string_view error;  // empty: delivered
    };
    const std::vector<Case> cases = {
        {"no result yet", {true, false, false, std::nullopt}, "hello", d::mode_pending_message},
        {"a failed result", {true, true, false, std::nullopt}, "hello", d::mode_mismatch_message},
        {"a trailing space differs", {true, true, false, std::string("hello")}, "hello ", d::mode_mismatch_message},
        {"the result", {true, true, false, std::string("hello")}, "hello", {}},
        {"unbound: any usable text", {false, false, false, std::nullopt}, "anything", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services->read_outcome = [outcome = c.outcome](shell::App&,
                                                       Uuid) -> rt::Task<base::Expected<d::ModeOutcome, std::string>> {
            co_return outcome;
        };
        const auto reply = deliver(dictation(), c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(reply.ok) << reply.text;
        } else {
            EXPECT_EQ(reply.text, c.error);
        }
    }
    services->read_outcome = [](shell::App&, Uuid) -> rt::Task<base::Expected<d::ModeOutcome, std::string>> {
        co_return base::fail(std::string("Mode snapshot storage is unavailable. Saved audio and transcripts are retained."));
    };
    EXPECT_EQ(deliver(dictation()).text,
              "Mode snapshot storage is unavailable. Saved audio and transcripts are retained.");
}

TEST_F(DeliveryCommands, a_failed_paste_answers_its_sentence_and_records_no_receipt) {
    int receipts = 0;
    services->record_delivery = [&receipts](shell::App&, Uuid, d::DeliveryReceiptFacts) -> rt::Task<void> {
        ++receipts;
        co_return;
    };
    clipboard->set_error(platform::clipboard::Error::busy);
    const auto reply = deliver(dictation());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, d::clipboard_busy_message);
    EXPECT_EQ(receipts, 0);
    EXPECT_EQ(last_delivery(),
              nlohmann::json::parse(R"({"copied":false,"message":"Clipboard is busy. Copy the saved transcript from history.","pasted":false})"));
    EXPECT_TRUE(seen_notices().empty());
}

TEST_F(DeliveryCommands, the_receipt_and_the_polishing_notice_follow_a_delivery) {
    std::vector<d::DeliveryReceiptFacts> receipts;
    services->record_delivery = [&receipts](shell::App&, Uuid, d::DeliveryReceiptFacts facts) -> rt::Task<void> {
        receipts.push_back(facts);
        co_return;
    };
    services->prepare = [](shell::App&, Uuid) -> rt::Task<base::Expected<d::PreparedDelivery, std::string>> {
        co_return d::PreparedDelivery{"hello", true, false, std::nullopt, std::string("The polish failed.")};
    };
    const auto ids = dictation();
    ASSERT_TRUE(deliver(ids).ok);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0].pasted);
    EXPECT_EQ(receipts[0].app, "Gedit");
    EXPECT_EQ(receipts[0].stop_to_delivery_ms, std::nullopt);
    const auto shown = seen_notices();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, "Original inserted");
    EXPECT_EQ(shown[1].detail, "The polish failed.");
    EXPECT_EQ(shown[1].hold_ms, 2600u);
    EXPECT_EQ(shown[1].session_id, ids.first.to_string());
}

TEST(DeliveryNoticeTitle, follows_the_original_and_the_paste) {
    EXPECT_EQ(d::result_notice_title(false, false), "Copied");
    EXPECT_EQ(d::result_notice_title(false, true), "Inserted");
    EXPECT_EQ(d::result_notice_title(true, false), "Original copied");
    EXPECT_EQ(d::result_notice_title(true, true), "Original inserted");
}

TEST_F(DeliveryCommands, prepare_delivery_answers_the_transcript_or_waits_no_longer_than_its_limit) {
    auto ids = dictation("the transcript");
    auto reply = invoke("main", shell::testing::main_page, "prepare_delivery",
                        nlohmann::json{{"jobId", ids.second.to_string()}}.dump());
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text,
              R"({"text":"the transcript","original_used":false,"fallback_used":false,"selected_model":null,"notice":null})");

    {
        std::lock_guard lock(mutex);
        job_table[ids.second].status = jobs::Queued{};
    }
    reply = invoke("main", shell::testing::main_page, "prepare_delivery",
                   nlohmann::json{{"jobId", ids.second.to_string()}}.dump());
    EXPECT_EQ(reply.text, d::transcription_incomplete_message);

    services->preparation_limit = 50ms;
    services->prepare = [](shell::App&, Uuid) -> rt::Task<base::Expected<d::PreparedDelivery, std::string>> {
        co_await rt::sleep_for(10s);
        co_return d::PreparedDelivery{};
    };
    reply = invoke("main", shell::testing::main_page, "prepare_delivery",
                   nlohmann::json{{"jobId", ids.second.to_string()}}.dump());
    EXPECT_EQ(reply.text, d::preparation_timeout_message);

    reply = invoke("overlay", shell::testing::overlay_page, "prepare_delivery",
                   nlohmann::json{{"jobId", ids.second.to_string()}}.dump());
    EXPECT_FALSE(reply.ok);
}

}  // namespace

namespace {

TEST_F(DeliveryCommands, the_enabled_hints_in_a_delivered_text_count_for_the_application_that_received_it) {
    const auto vocabulary_file = root / "Data" / "vocabulary.json";
    services->dictionary = std::make_shared<vocabulary::storage::VocabularyFile>(vocabulary_file);
    std::filesystem::create_directories(vocabulary_file.parent_path());
    std::ofstream(vocabulary_file) << R"({"hints":[{"text":"Kubernetes","enabled":true},{"text":"Helm","enabled":false},)"
                                      R"({"text":"Grafana","enabled":true}],"corrections":[],"snippets":[]})";

    const auto ids = dictation("Kubernetes and Helm");
    const auto reply = deliver(ids, "Kubernetes and Helm");
    ASSERT_TRUE(reply.ok) << reply.text;
    std::ifstream in(root / "State" / "hint-usage.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto usage = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(usage.is_object()) << text.str();
    EXPECT_EQ(usage, nlohmann::json::parse(R"({"Gedit":{"Kubernetes":1}})"));

    // Nothing of the dictionary in a text that went to no application counts.
    std::filesystem::remove(root / "State" / "hint-usage.json");
    windows->active = 0;
    windows->focus = 0;
    const auto nowhere = dictation("Grafana", false);
    deliver(nowhere, "Grafana");
    EXPECT_FALSE(std::filesystem::exists(root / "State" / "hint-usage.json"));
}

}  // namespace
