// Through the in-process API: a spoken recording is bound to a Super mode, transcribed by the
// local speech worker, and the live run of that mode asks the (fake) text model as soon as the
// job succeeds; the live view shows the model's text and what the run measured, and no captured
// context is left on disk afterwards. With a scripted transcript: the dictionary's corrections and
// snippets shape what the model is sent, and a hanging model gives way to the mode's fallback.
#include "../../jobs/in_process_api.h"
#include "../../local_stt/support.h"
#include "../../local_stt/worker_launch.h"
#include "../../providers/scripted_provider.h"
#include "cleanup/custom.h"
#include "cleanup/modes/captured.h"
#include "cleanup/modes/processing.h"
#include "cleanup/modes/routes.h"
#include "cleanup/modes/store.h"
#include "cleanup/provider.h"
#include "fake_text_service.h"
#include "jobs/runtime_work.h"
#include "local_stt/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using namespace local_stt::testing;
using namespace cleanup::modes;

const std::string spoken = "the train to london leaves from platform nine at noon";

// A Super model's answer: every editable span with a capital first letter and a closing full stop.
std::string rewrite_spans(const fake_text::Ask& ask) {
    const auto request = nlohmann::json::parse(ask.user, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("editable_spans")) return "not spans";
    nlohmann::json spans = nlohmann::json::array();
    for (const auto& span : request["editable_spans"]) {
        std::string text = span.get<std::string>();
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        if (!text.empty() && text.back() != '.') text += '.';
        spans.push_back(text);
    }
    return nlohmann::json{{"spans", spans}}.dump();
}

class LiveModeEndToEnd : public api_test::ApiTest {
protected:
    void SetUp() override {
        service_ = fake_text::Service::start(scratch_.path() / "tls");
        ASSERT_TRUE(service_);
        service_->answer_with(rewrite_spans);
    }
    void TearDown() override {
        service_.reset();
        runtime_.stop();
    }

    void extend_api(const std::shared_ptr<jobs::disk::JobStore>& jobs, jobs::runtime::Worker& worker,
                    lib::ModuleRouters& modules) override {
        cleanup::provider::ProviderConfig config;
        config.endpoints = service_->endpoints();
        config.keys = [](providers::ProviderId) -> rt::Task<std::optional<std::string>> { co_return "test-key"; };
        config.custom_models =
            cleanup::custom::open_store(std::nullopt, service_->endpoints().openrouter, service_->endpoints().tls_ca_file);
        std::shared_ptr<cleanup::provider::TextModelClient> client =
            cleanup::provider::CleanupProvider::create(runtime_.executor(), std::move(config))
                ->attach_handle(jobs::runtime::WorkLimits::create(limits::setting::Limits{}));

        if (before_opening_) before_opening_();
        store::OpenOptions options;
        options.modes_dir = data_dir() / "modes";
        options.jobs = jobs;
        options.ledger = ledger_;
        options.pipeline =
            processing::run_pipeline([client]() -> rt::Task<api::Result<std::shared_ptr<cleanup::provider::TextModelClient>>> {
                co_return client;
            });
        options.log = [this](jobs::LogLevel, std::string_view, std::string_view message) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(message);
        };
        auto opened = run(store::open(std::move(options)));
        ASSERT_TRUE(opened) << opened.error().message;
        modes_ = *opened;

        auto modes = modes_;
        worker.live_mode = [modes](const jobs::Job& job) { return captured::start_live_mode(modes, job.id); };
        modules.modes = routes::router([modes]() -> rt::Task<api::Result<routes::StoreHandle>> { co_return modes; });
    }

    static ModeProfile super_profile() {
        for (auto profile : store::default_settings().profiles) {
            if (profile.kind != ModeKind::super) continue;
            profile.text_model = providers::ModelSelection{providers::ProviderId::openai, "gpt-4.1-mini"};
            profile.fallback_model.reset();
            return profile;
        }
        return {};
    }

    // The live view of `job_id` once its live attempt has ended, or after 30 s.
    nlohmann::json live_when_ended(const std::string& job_id) {
        nlohmann::json live;
        for (int i = 0; i < 300; ++i) {
            const auto answer = client().get("/api/v1/jobs/" + job_id + "/live-processing");
            EXPECT_EQ(answer.status, 200) << answer.body;
            live = nlohmann::json::parse(answer.body)["data"];
            if (!live["attempt"].is_null()) {
                auto attempt = json_records::read_bytes<ProcessingAttempt>(live["attempt"].dump());
                if (attempt && !std::holds_alternative<AttemptPending>(attempt->state)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return live;
    }

    // A recording of a few spoken words, uploaded; its id.
    std::optional<base::Uuid> upload_spoken() {
        const auto wav = scratch_.path() / ("spoken-" + base::Uuid::random_v4().to_string() + ".wav");
        if (!speak("a few words", wav)) return std::nullopt;
        auto uploaded = upload_recording(recordings_test::get(wav));
        if (!uploaded) return std::nullopt;
        return uploaded->id;
    }

    // Binds `recording` to `profile` through the route, as a page does.
    void bind(const base::Uuid& recording, const ModeProfile& profile) {
        const std::string body = R"({"api_version":"1","data":{"profile":)" + json_records::to_compact(profile) + "}}";
        const auto bound = client().call(http::Method::post, "/api/v1/recordings/" + recording.to_string() + "/mode",
                                         {{"content-type", "application/json"}}, body);
        ASSERT_EQ(bound.status, 200) << bound.body;
    }

    // The live run's final record of a job of `recording` transcribed with `options`.
    std::optional<ProcessingAttempt> live_run_of(const base::Uuid& recording, const jobs::TranscriptionOptions& options) {
        auto job_id = create_job(recording, options);
        if (!job_id) return std::nullopt;
        const nlohmann::json job = job_when_ended(*job_id);
        EXPECT_EQ(job["status"]["state"], "succeeded") << job.dump();
        const nlohmann::json live = live_when_ended(*job_id);
        auto attempt = json_records::read_bytes<ProcessingAttempt>(live["attempt"].dump());
        EXPECT_TRUE(attempt) << live.dump();
        if (!attempt) return std::nullopt;
        return std::move(*attempt);
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // What lies in the data folder before the mode store first opens.
    std::function<void()> before_opening_;
    std::unique_ptr<fake_text::Service> service_;
    std::shared_ptr<store::ModeStore> modes_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(LiveModeEndToEnd, ASpokenRecordingBoundToSuperIsRewrittenAsSoonAsItsJobSucceeds) {
    auto worker_process = start_worker(SPEECH_WORKER, SPEECH_MODEL, scratch_.path() / "models", std::nullopt);
    ASSERT_TRUE(worker_process);
    ASSERT_TRUE(worker_process->wait_loaded(std::chrono::seconds(30)));
    auto env = worker_environment(*worker_process, scratch_.path() / "models");
    start_api(local_stt::Client::build(env, std::nullopt), env);
    ASSERT_TRUE(modes_);

    const auto wav = scratch_.path() / "spoken.wav";
    ASSERT_TRUE(speak(spoken, wav));
    const std::string audio = recordings_test::get(wav);

    // A page's recording, bound through the route, and a desktop dictation whose capture settled
    // with a context the mode may use.
    auto page = upload_recording(audio);
    ASSERT_TRUE(page);
    const std::string body = R"({"api_version":"1","data":{"profile":)" + json_records::to_compact(super_profile()) + "}}";
    const auto bound = client().call(http::Method::post, "/api/v1/recordings/" + page->id.to_string() + "/mode",
                                     {{"content-type", "application/json"}}, body);
    ASSERT_EQ(bound.status, 200) << bound.body;

    auto dictation = upload_recording(audio);
    ASSERT_TRUE(dictation);
    auto with_context = super_profile();
    with_context.context = ContextPolicy{true, true, true};
    ContextSnapshot captured_context{"Secret Editor", "secret selected words", "secret clipboard words"};
    ContextSnapshot none;
    ASSERT_TRUE(run(captured::attach_mode(*modes_, dictation->id, with_context, std::move(none), true)));
    std::optional<ContextSnapshot> settling = std::move(captured_context);
    auto settled = run(captured::complete_context(*modes_, dictation->id, std::move(settling)));
    ASSERT_TRUE(settled && *settled);

    for (const auto& recording : {*page, *dictation}) {
        auto job_id = create_job(recording.id, local_options());
        ASSERT_TRUE(job_id);
        const nlohmann::json job = job_when_ended(*job_id);
        ASSERT_EQ(job["status"]["state"], "succeeded") << job.dump();
        const std::string raw = job["status"]["result"]["transcript"]["raw_text"].get<std::string>();
        EXPECT_LE(word_error_rate(spoken, raw), 0.10) << raw;

        const nlohmann::json live = live_when_ended(*job_id);
        EXPECT_EQ(live["bound"], true);
        auto attempt = json_records::read_bytes<ProcessingAttempt>(live["attempt"].dump());
        ASSERT_TRUE(attempt) << live.dump();
        ASSERT_TRUE(std::holds_alternative<AttemptSucceeded>(attempt->state)) << live.dump();
        const std::string text = std::get<AttemptSucceeded>(attempt->state).text;
        // The fake model capitalises and closes what it was given.
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
        EXPECT_EQ(text.back(), '.') << text;
        EXPECT_EQ(attempt->raw_text, raw);
        EXPECT_EQ(attempt->profile.id, super_profile().id);
        EXPECT_TRUE(attempt->request_digest.has_value());
        EXPECT_EQ(attempt->request.context, ContextSnapshot{});
        ASSERT_FALSE(attempt->diagnostics.model_attempts.empty()) << live.dump();
        EXPECT_EQ(attempt->diagnostics.model_attempts.back().state, "succeeded") << live["attempt"]["diagnostics"].dump();
        EXPECT_EQ(attempt->diagnostics.selected_model,
                  (providers::ModelSelection{providers::ProviderId::openai, "gpt-4.1-mini"}));
        EXPECT_FALSE(attempt->diagnostics.original_used);
    }

    // The model saw the dictation's context once; afterwards it is nowhere under Data.
    bool asked_with_context = false;
    for (const auto& ask : service_->asks())
        asked_with_context = asked_with_context || ask.user.find("secret selected words") != std::string::npos;
    EXPECT_TRUE(asked_with_context);
    for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
        if (!entry.is_regular_file()) continue;
        const auto content = content_of(entry.path());
        EXPECT_EQ(content.find("secret"), std::string::npos) << entry.path();
        EXPECT_EQ(content.find("Secret Editor"), std::string::npos) << entry.path();
    }
    for (const auto& line : log_lines()) ADD_FAILURE() << "logged: " << line;
    auto read = run(captured::read_snapshot(*modes_, dictation->id));
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE((*read)->context_erased);
    EXPECT_EQ((*read)->context, ContextSnapshot{});
}

// A dictation finished earlier whose snapshot a crash or a hand left unreadable, one truncated
// and one a folder: the mode store still opens, sets both aside, and the next dictations run in
// Regular and in Super.
TEST_F(LiveModeEndToEnd, UnreadableSnapshotsOfFinishedDictationsKeepNeitherTheStoreNorDictationDown) {
    std::vector<fs::path> bad_snapshots;
    before_opening_ = [&] {
        for (const bool folder : {false, true}) {
            jobs::Job job;
            job.id = base::Uuid::random_v4();
            job.request.recording_id = base::Uuid::random_v4();
            job.request.idempotency_key = base::Uuid::random_v4();
            job.created_at_ms = job.updated_at_ms = 1'700'000'000'000;
            jobs::Succeeded done;
            done.result.transcript.raw_text = "said before";
            job.status = std::move(done);
            fs::create_directories(data_dir() / "jobs");
            recordings_test::put(data_dir() / "jobs" / (job.id.to_string() + ".json"), json_records::to_compact(job));

            ProcessingAttempt live;
            live.id = live.job_id = job.id;
            live.profile = super_profile();
            live.request.operation_id = job.id;
            live.request.profile_id = live.profile.id;
            live.request.profile_revision = live.profile.revision;
            live.request.context = ContextSnapshot{"Secret Editor", "secret selected words", ""};
            live.raw_text = live.input_text = "said before";
            live.state = AttemptSucceeded{"Said before."};
            const fs::path record_dir = data_dir() / "modes" / job.id.to_string();
            fs::create_directories(record_dir);
            recordings_test::put(record_dir / (job.id.to_string() + ".json"), json_records::to_compact(live));

            const fs::path snapshot = data_dir() / "modes" / "captures" / (job.request.recording_id.to_string() + ".json");
            fs::create_directories(snapshot.parent_path());
            if (folder) {
                fs::create_directories(snapshot / "inside");
            } else {
                recordings_test::put(snapshot, R"({"recording_id":")" + job.request.recording_id.to_string() + R"(","prof)");
            }
            bad_snapshots.push_back(snapshot);
        }
    };
    auto worker_process = start_worker(SPEECH_WORKER, SPEECH_MODEL, scratch_.path() / "models", std::nullopt);
    ASSERT_TRUE(worker_process);
    ASSERT_TRUE(worker_process->wait_loaded(std::chrono::seconds(30)));
    auto env = worker_environment(*worker_process, scratch_.path() / "models");
    start_api(local_stt::Client::build(env, std::nullopt), env);
    ASSERT_TRUE(modes_) << "the mode store did not open";

    ASSERT_EQ(bad_snapshots.size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(bad_snapshots[0].string() + ".corrupt"));
    EXPECT_TRUE(fs::is_directory(bad_snapshots[1].string() + ".corrupt"));
    for (const auto& snapshot : bad_snapshots) EXPECT_FALSE(fs::exists(snapshot)) << snapshot;
    const std::vector<std::string> set_aside(2, std::string(captured::corrupt_snapshot_message));
    EXPECT_EQ(log_lines(), set_aside);

    const auto wav = scratch_.path() / "spoken.wav";
    ASSERT_TRUE(speak(spoken, wav));
    const std::string audio = recordings_test::get(wav);
    for (const auto kind : {ModeKind::regular, ModeKind::super}) {
        const bool super = kind == ModeKind::super;
        auto profile = super_profile();
        if (!super) {
            for (const auto& builtin : store::default_settings().profiles)
                if (builtin.kind == ModeKind::regular) profile = builtin;
        }
        auto dictation = upload_recording(audio);
        ASSERT_TRUE(dictation);
        ASSERT_TRUE(run(captured::attach_mode(*modes_, dictation->id, profile, ContextSnapshot{}, false))) << super;
        auto job_id = create_job(dictation->id, local_options());
        ASSERT_TRUE(job_id);
        const nlohmann::json job = job_when_ended(*job_id);
        ASSERT_EQ(job["status"]["state"], "succeeded") << job.dump();
        const std::string raw = job["status"]["result"]["transcript"]["raw_text"].get<std::string>();

        const nlohmann::json live = live_when_ended(*job_id);
        auto attempt = json_records::read_bytes<ProcessingAttempt>(live["attempt"].dump());
        ASSERT_TRUE(attempt) << live.dump();
        ASSERT_TRUE(std::holds_alternative<AttemptSucceeded>(attempt->state)) << live.dump();
        EXPECT_EQ(attempt->profile.kind, kind);
        const std::string text = std::get<AttemptSucceeded>(attempt->state).text;
        if (super) {
            // The fake model's answer, not the original.
            EXPECT_FALSE(attempt->diagnostics.original_used) << live["attempt"]["diagnostics"].dump();
            ASSERT_FALSE(text.empty());
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
            EXPECT_EQ(text.back(), '.') << text;
        } else {
            EXPECT_LE(word_error_rate(spoken, text), 0.10) << text;
        }
    }
    EXPECT_EQ(log_lines(), set_aside) << "nothing more went wrong";
}

// A transcription service that answers what the test scripts, so the text is known.
jobs::TranscriptionOptions scripted_options() {
    jobs::TranscriptionOptions options;
    options.selection = providers::ModelSelection{providers::ProviderId::openai, "whisper-1"};
    return options;
}

std::string text_of(const ProcessingAttempt& attempt) {
    const auto* succeeded = std::get_if<AttemptSucceeded>(&attempt.state);
    return succeeded ? succeeded->text : "(not succeeded)";
}

TEST_F(LiveModeEndToEnd, ASuperDictationSendsTheCorrectedSpansAndKeepsSnippetsFromTheModel) {
    auto transcripts = std::make_shared<providers_test::ScriptedProvider>();
    transcripts->then(providers::Transcript{"please email jon about the cast bone release"});
    transcripts->then(providers::Transcript{"my signature"});
    limits::setting::MapEnvironment env;
    start_api({transcripts}, env);
    ASSERT_TRUE(modes_);
    // The model capitalises the first span and closes the last.
    service_->answer_with([](const fake_text::Ask& ask) {
        auto spans = nlohmann::json::parse(ask.user)["editable_spans"];
        std::string first = spans.front().get<std::string>();
        first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
        spans.front() = first;
        spans.back() = spans.back().get<std::string>() + ".";
        return nlohmann::json{{"spans", spans}}.dump();
    });

    auto options = scripted_options();
    options.vocabulary.corrections = {{"jon", "Jonathan"}, {"cast bone", "Kasbon"}};
    options.vocabulary.snippets = {{"my signature", "Best regards,\nDana"}};

    auto corrected = upload_spoken();
    ASSERT_TRUE(corrected);
    bind(*corrected, super_profile());
    auto run = live_run_of(*corrected, options);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->input_text, "please email Jonathan about the Kasbon release");
    EXPECT_EQ(text_of(*run), "Please email Jonathan about the Kasbon release.");
    EXPECT_FALSE(run->diagnostics.original_used);
    const auto asks = service_->asks();
    ASSERT_EQ(asks.size(), 1u);
    // The corrections are protected: the model sees only the words around them.
    EXPECT_EQ(nlohmann::json::parse(asks[0].user)["editable_spans"],
              nlohmann::json::array({"please email ", " about the ", " release"}));
    for (const char* inserted : {"Jonathan", "Kasbon", "jon", "cast bone"})
        EXPECT_EQ(asks[0].user.find(inserted), std::string::npos) << inserted;

    // A dictation of a snippet's phrase is its text, which no model is asked to change.
    auto snippet = upload_spoken();
    ASSERT_TRUE(snippet);
    bind(*snippet, super_profile());
    run = live_run_of(*snippet, options);
    ASSERT_TRUE(run);
    EXPECT_EQ(text_of(*run), "Best regards,\nDana");
    EXPECT_EQ(service_->asks().size(), 1u);
    for (const auto& line : log_lines()) ADD_FAILURE() << "logged: " << line;
}

// The primary hangs; the fallback is due after the plan's 3 s, beyond the mode's own waits (the
// polishing wait of 1 s, the fallback after 250 ms), and the run's deadline leaves it room to answer.
TEST_F(LiveModeEndToEnd, AHangingPrimaryGivesWayToTheFallbackWithinTheRunsDeadline) {
    auto transcripts = std::make_shared<providers_test::ScriptedProvider>();
    transcripts->then(providers::Transcript{"the fallback answers this"});
    limits::setting::MapEnvironment env;
    start_api({transcripts}, env);
    ASSERT_TRUE(modes_);
    // A primary no other test asks, so the plan has no samples of it.
    const providers::ModelSelection primary{providers::ProviderId::openai, "gpt-5.6-luna"};
    const providers::ModelSelection fallback{providers::ProviderId::gemini, "gemini-3.8-flash"};
    service_->reply_with(primary.provider, primary.model, [](const fake_https::RecordedRequest&) {
        return fake_https::Reply::silence();
    });
    service_->answer_with([](const fake_text::Ask&) {
        return nlohmann::json{{"spans", nlohmann::json::array({"The fallback answers this."})}}.dump();
    });

    auto profile = super_profile();
    profile.text_model = primary;
    profile.fallback_model = fallback;
    profile.polish_timeout_ms = 1000;
    profile.fallback_after_ms = 250;
    auto recording = upload_spoken();
    ASSERT_TRUE(recording);
    bind(*recording, profile);
    auto run = live_run_of(*recording, scripted_options());
    ASSERT_TRUE(run);
    EXPECT_EQ(text_of(*run), "The fallback answers this.") << json_records::to_compact(run->diagnostics);
    EXPECT_FALSE(run->diagnostics.original_used);
    EXPECT_TRUE(run->diagnostics.fallback_used);
    EXPECT_EQ(run->diagnostics.selected_model, fallback);
    ASSERT_EQ(run->diagnostics.model_attempts.size(), 2u);
    EXPECT_EQ(run->diagnostics.model_attempts[0].state, "abandoned");
    EXPECT_EQ(run->diagnostics.model_attempts[1].state, "succeeded");
    EXPECT_GE(run->diagnostics.model_attempts[1].started_after_ms, 3000u);
}

}  // namespace
