// The job cleanup routes in process, over a real job runtime in a scratch data directory and the
// fake text services: a run cleans a saved transcript, its outcome is stored beside it, and the
// limits, checks and the restart of a pending cleanup behave as the routes promise.
#include "cleanup/local_text/state.h"
#include "cleanup/routes.h"
#include "local_stt/managed.h"
#include "http/test_client.h"
#include "jobs/disk.h"
#include "jobs/recovery.h"
#include "jobs/runtime.h"
#include "json_records/records.h"
#include "text_support.h"
#include "../local_stt/fake_model_host.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <thread>

namespace {

using namespace text_test;
using api::ErrorCode;
using base::Uuid;
using fake_https::RecordedRequest;
using fake_https::Reply;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

Uuid job_id(std::uint8_t last) {
    Uuid id;
    id.bytes[0] = 0x24;
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    id.bytes[15] = last;
    return id;
}

jobs::Job saved_job(Uuid id, jobs::JobStatus status) {
    jobs::Job job;
    job.id = id;
    job.request.recording_id = job_id(0xF0);
    job.request.idempotency_key = id;
    job.request.options.selection = {ProviderId::openai, "whisper-1"};
    job.request.options.output_language = providers::PreserveLanguage{};
    job.request.options.cleanup = cleanup::PolicyOff{};
    job.created_at_ms = 1'700'000'000'000;
    job.updated_at_ms = job.created_at_ms;
    job.status = std::move(status);
    return job;
}

jobs::Succeeded transcribed(std::string text, cleanup::CleanupResult cleanup = cleanup::ResultOff{}) {
    providers::Transcript transcript;
    transcript.raw_text = std::move(text);
    transcript.selection = {ProviderId::openai, "whisper-1"};
    return jobs::Succeeded{jobs::TranscriptionResult{std::move(transcript), std::move(cleanup)}};
}

// Holds every generation request until the test lets them go.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class CleanupRoutesTest : public TextModelTest {
protected:
    void SetUp() override {
        TextModelTest::SetUp();
        data_dir_ = scratch_.path() / "Data";
        fs::create_directories(data_dir_ / "jobs");
        env_.set("TAMBLE_DATA_DIR", data_dir_.string());
        service_->answer_with(fake_text::format_case);
    }
    void TearDown() override {
        client_.reset();
        state_.reset();
        jobs_runtime_.reset();
        TextModelTest::TearDown();
    }

    void write_job(const jobs::Job& job) {
        std::ofstream out(data_dir_ / "jobs" / (job.id.to_string() + ".json"), std::ios::binary);
        out << json_records::to_compact(job);
    }

    // Opens the runtime over the jobs written so far and builds the routes' state on it.
    void open() {
        jobs::runtime::StartOptions options;
        options.env = &env_;
        options.installation = desktop_settings::Installation{};
        options.providers = [](const limits::setting::Environment&, rt::Executor) { return providers::ProviderList{}; };
        options.run_worker = false;
        options.diagnostics = [this](jobs::LogLevel, std::string_view, std::string_view message) {
            std::lock_guard lock(log_mutex_);
            logged_.emplace_back(message);
        };
        auto opened = rt::block_on(runtime_, jobs::runtime::open_runtime(std::move(options)));
        ASSERT_TRUE(opened) << opened.error().message;
        jobs_runtime_ = *opened;
        work_ = jobs_runtime_->work;
        state_ = std::make_shared<cleanup::CleanupState>();
        state_->executor = runtime_.executor();
        state_->jobs = jobs_runtime_->jobs;
        state_->formatter = provider();
        state_->custom_models = store_;
        state_->keys = keys_.lookup();
        state_->env = &env_;
        state_->diagnostics = options_diagnostics();
        state_->persist_retry = milliseconds(50);
        auto state = state_;
        cleanup::StateGetter getter = [state]() -> rt::Task<api::Result<cleanup::StateHandle>> { co_return state; };
        client_.emplace(http::Router::build(cleanup::router(getter), http::static_fallback(), {}), runtime_.executor());
    }
    jobs::Diagnostics options_diagnostics() {
        return [this](jobs::LogLevel, std::string_view, std::string_view message) {
            std::lock_guard lock(log_mutex_);
            logged_.emplace_back(message);
        };
    }

    http::ClientResponse post_cleanup(const std::string& id, const ModelSelection& selection) {
        const std::string body = R"({"api_version":"1","data":)" + json_records::to_compact(selection) + "}";
        return client_->call(http::Method::post, "/api/v1/jobs/" + id + "/cleanup", {{"content-type", "application/json"}}, body);
    }

    jobs::Job load(const Uuid& id) {
        auto job = rt::block_on(runtime_, jobs_runtime_->jobs->load_job(id));
        EXPECT_TRUE(job);
        return *job;
    }
    cleanup::CleanupResult cleanup_of(const Uuid& id) { return std::get<jobs::Succeeded>(load(id).status).result.cleanup; }

    // Waits until the job's cleanup is no longer pending and no run holds it.
    cleanup::CleanupResult settled(const Uuid& id) {
        for (int i = 0; i < 400; ++i) {
            auto result = cleanup_of(id);
            bool running = false;
            {
                auto state = state_;
                auto check = [state, id]() -> rt::Task<bool> {
                    auto guard = co_await state->running_lock.lock();
                    co_return state->running.contains(id);
                };
                running = rt::block_on(runtime_, check());
            }
            if (!std::holds_alternative<cleanup::ResultPending>(result) && !running) return result;
            std::this_thread::sleep_for(milliseconds(25));
        }
        return cleanup_of(id);
    }

    // A text runtime folder whose CPU build is the real worker.
    fs::path text_runtime_with_worker() {
        const fs::path text_runtime = scratch_.path() / "runtime" / "text";
        fs::create_directories(text_runtime / "cpu");
        fs::copy_file(TEXT_WORKER, text_runtime / "cpu" / "sorvane-text-worker");
        return text_runtime;
    }

    // The provider's local road runs on `local`.
    void use_local_text(cleanup::local_text::StateHandle local) {
        auto with_local = config();
        with_local.local = [local](ModelSelection selection, std::string system,
                                   std::string user) -> rt::Task<api::Result<std::string>> {
            co_return co_await cleanup::local_text::local_request(local, std::move(selection), std::move(system), std::move(user));
        };
        provider_ = make_provider(std::move(with_local));
    }

    // The cleaned text of a succeeded cleanup, else what it failed with.
    static std::string cleaned_text(const cleanup::CleanupResult& result) {
        if (const auto* done = std::get_if<cleanup::ResultSucceeded>(&result)) return done->cleaned_text;
        if (const auto* failed = std::get_if<cleanup::ResultFailed>(&result)) return "failed: " + failed->error.message;
        return "not settled";
    }

    static std::string message_of(const http::ClientResponse& response) {
        return nlohmann::json::parse(response.body)["error"]["message"].get<std::string>();
    }

    fs::path data_dir_;
    limits::setting::MapEnvironment env_;
    jobs::runtime::RuntimeHandle jobs_runtime_;
    cleanup::StateHandle state_;
    std::optional<http::TestClient> client_;
    std::mutex log_mutex_;
    std::vector<std::string> logged_;
};

TEST_F(CleanupRoutesTest, a_run_cleans_the_saved_transcript_and_keeps_it_unchanged) {
    cleanup::custom::CustomModel custom{ProviderId::openrouter, "acme/formatter", cleanup::custom::Reasoning::off,
                                        cleanup::custom::Reasoning::low, {"acme"}, {}};
    add_custom(custom);
    const ModelSelection selections[] = {
        {ProviderId::openai, "gpt-4.1-mini"},
        {ProviderId::openrouter, "inception/mercury-2.5"},
        {ProviderId::openrouter, "acme/formatter"},
    };
    std::uint8_t n = 1;
    for (std::size_t i = 0; i < std::size(selections); ++i) write_job(saved_job(job_id(n++), transcribed("hello there")));
    open();
    n = 1;
    for (const auto& selection : selections) {
        const Uuid id = job_id(n++);
        auto started = post_cleanup(id.to_string(), selection);
        ASSERT_EQ(started.status, 202) << started.body;
        EXPECT_NE(started.body.find(R"("cleanup":{"state":"pending"})"), std::string::npos) << started.body;
        const auto result = settled(id);
        const auto* done = std::get_if<cleanup::ResultSucceeded>(&result);
        ASSERT_NE(done, nullptr) << selection.model;
        EXPECT_EQ(done->cleaned_text, "Hello there.");
        EXPECT_EQ(done->selection, selection);
        EXPECT_EQ(std::get<jobs::Succeeded>(load(id).status).result.transcript.raw_text, "hello there");
    }
    const auto asks = service_->asks();
    ASSERT_EQ(asks.size(), 3u);
    EXPECT_EQ(asks[0].user, R"({"spans":["hello there"]})");
    EXPECT_EQ(service_->requests().back().body.find(R"("only":["acme"])") != std::string::npos, true);
}

TEST_F(CleanupRoutesTest, a_second_post_joins_the_run_and_a_third_job_is_refused_at_the_device_limit) {
    Gate gate;
    service_->reply_with(ProviderId::openai, "", [&gate](const RecordedRequest&) {
        gate.wait();
        return Reply::json(200, fake_text::openai_reply(R"({"spans":["Done."]})"));
    });
    for (std::uint8_t n = 1; n <= 3; ++n) write_job(saved_job(job_id(n), transcribed("done")));
    open();
    const ModelSelection mini{ProviderId::openai, "gpt-4.1-mini"};
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), mini).status, 202);
    auto again = post_cleanup(job_id(1).to_string(), mini);
    EXPECT_EQ(again.status, 202);
    EXPECT_NE(again.body.find(R"("state":"pending")"), std::string::npos);
    ASSERT_EQ(post_cleanup(job_id(2).to_string(), mini).status, 202);
    auto third = post_cleanup(job_id(3).to_string(), mini);
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(message_of(third), cleanup::cleanup_busy_message);
    EXPECT_TRUE(std::holds_alternative<cleanup::ResultOff>(cleanup_of(job_id(3))));

    gate.open();
    EXPECT_TRUE(std::holds_alternative<cleanup::ResultSucceeded>(settled(job_id(1))));
    EXPECT_TRUE(std::holds_alternative<cleanup::ResultSucceeded>(settled(job_id(2))));
    // One request per started run: the second POST started nothing.
    EXPECT_EQ(service_->requests().size(), 2u);

    // A finished cleanup may run again; its new outcome replaces the old one.
    service_->add_model(ProviderId::openai, "");
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), mini).status, 202);
    const auto rerun = settled(job_id(1));
    ASSERT_TRUE(std::holds_alternative<cleanup::ResultSucceeded>(rerun));
    EXPECT_EQ(std::get<cleanup::ResultSucceeded>(rerun).cleaned_text, "Done.");
}

TEST_F(CleanupRoutesTest, a_run_past_its_time_limit_is_stored_as_failed) {
    service_->reply_with(ProviderId::openai, "", [](const RecordedRequest&) { return Reply::silence(); });
    write_job(saved_job(job_id(1), transcribed("slow words")));
    open();
    state_->timeout = milliseconds(300);
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), {ProviderId::openai, "gpt-4.1-mini"}).status, 202);
    const auto result = settled(job_id(1));
    const auto* failed = std::get_if<cleanup::ResultFailed>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.code, ErrorCode::provider_timeout);
    EXPECT_EQ(failed->error.message, cleanup::cleanup_timeout_message);
    EXPECT_TRUE(failed->error.retryable);
    EXPECT_EQ(std::get<jobs::Succeeded>(load(job_id(1)).status).result.transcript.raw_text, "slow words");
}

TEST_F(CleanupRoutesTest, a_model_error_is_stored_as_the_outcome) {
    service_->reply_with(ProviderId::grok, "", [](const RecordedRequest&) { return Reply::json(401, "{}"); });
    write_job(saved_job(job_id(1), transcribed("words")));
    open();
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), {ProviderId::grok, "grok-4.6"}).status, 202);
    const auto result = settled(job_id(1));
    ASSERT_TRUE(std::holds_alternative<cleanup::ResultFailed>(result));
    EXPECT_EQ(std::get<cleanup::ResultFailed>(result).error.code, ErrorCode::authentication_failed);
}

// The run goes through output validation: a reply that changes the words is rejected; hints
// change nothing in the text.
TEST_F(CleanupRoutesTest, the_run_validates_the_reply) {
    service_->reply_with(ProviderId::openai, "", [](const RecordedRequest& request) {
        const bool changed = request.body.find("hello there") != std::string::npos;
        return Reply::json(200, fake_text::openai_reply(changed ? R"({"spans":["Goodbye there."]})"
                                                                : R"({"spans":["Kind words."]})"));
    });
    struct Case {
        std::string raw;
        vocabulary::Vocabulary vocabulary;
        ErrorCode code;  // ok: the run succeeds
        std::string text;
    };
    const Case cases[] = {
        {"hello there", {}, ErrorCode::invalid_provider_response, ""},
        {"kind words", {{"Kind"}, {}, {}}, ErrorCode{}, "Kind words."},
        {"kind words", {{}, {{"kind", ""}}, {}}, ErrorCode::invalid_request, ""},
    };
    std::uint8_t n = 1;
    for (const auto& c : cases) {
        auto job = saved_job(job_id(n++), transcribed(c.raw));
        job.request.options.vocabulary = c.vocabulary;
        write_job(job);
    }
    open();
    n = 1;
    for (const auto& c : cases) {
        const Uuid id = job_id(n++);
        ASSERT_EQ(post_cleanup(id.to_string(), {ProviderId::openai, "gpt-4.1-mini"}).status, 202) << c.raw;
        const auto result = settled(id);
        if (c.text.empty()) {
            const auto* failed = std::get_if<cleanup::ResultFailed>(&result);
            ASSERT_NE(failed, nullptr) << c.raw;
            EXPECT_EQ(failed->error.code, c.code) << c.raw << ": " << failed->error.message;
        } else {
            const auto* done = std::get_if<cleanup::ResultSucceeded>(&result);
            ASSERT_NE(done, nullptr) << c.raw;
            EXPECT_EQ(done->cleaned_text, c.text);
        }
    }
    // The invalid vocabulary was refused before any request.
    EXPECT_EQ(service_->requests().size(), 2u);
}

// A reply that drops a filler changed the words: the run fails with the validation's own
// message and the saved transcript stays as it was.
TEST_F(CleanupRoutesTest, a_reply_that_drops_a_word_is_rejected_and_the_transcript_kept) {
    service_->answer_with([](const fake_text::Ask&) { return std::string(R"({"spans":["Hello there."]})"); });
    write_job(saved_job(job_id(1), transcribed("um hello there")));
    open();
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), {ProviderId::grok, "grok-4.6"}).status, 202);
    const auto result = settled(job_id(1));
    const auto* failed = std::get_if<cleanup::ResultFailed>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.code, ErrorCode::invalid_provider_response);
    EXPECT_EQ(failed->error.message,
              "Cleanup changed protected content or could not be validated. Its output was rejected; the original "
              "text is available.");
    EXPECT_EQ(std::get<jobs::Succeeded>(load(job_id(1)).status).result.transcript.raw_text, "um hello there");
    const auto asks = service_->asks();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].user, R"({"spans":["um hello there"]})");
}

// The job's corrections run first: the text they insert is protected, so the model never sees
// it and it comes back unchanged; snippets expand a dictation of triggers alone.
TEST_F(CleanupRoutesTest, the_vocabulary_pass_runs_before_the_model_and_its_text_is_kept) {
    struct Case {
        std::string raw;
        vocabulary::Vocabulary vocabulary;
        std::string asked;  // the user text of the request; empty: no request
        std::string text;
    };
    const Case cases[] = {
        {"teh cat sat", {{}, {{"teh", "The"}}, {}}, R"({"spans":[" cat sat"]})", "The Cat sat."},
        {"sig", {{}, {}, {{"sig", "Best regards, Dana"}}}, "", "Best regards, Dana"},
    };
    std::uint8_t n = 1;
    for (const auto& c : cases) {
        auto job = saved_job(job_id(n++), transcribed(c.raw));
        job.request.options.vocabulary = c.vocabulary;
        write_job(job);
    }
    open();
    n = 1;
    for (const auto& c : cases) {
        const Uuid id = job_id(n++);
        const auto before = service_->asks().size();
        ASSERT_EQ(post_cleanup(id.to_string(), {ProviderId::grok, "grok-4.6"}).status, 202) << c.raw;
        const auto result = settled(id);
        const auto* done = std::get_if<cleanup::ResultSucceeded>(&result);
        ASSERT_NE(done, nullptr) << c.raw << ": "
                                 << (std::holds_alternative<cleanup::ResultFailed>(result)
                                         ? std::get<cleanup::ResultFailed>(result).error.message
                                         : "");
        EXPECT_EQ(done->cleaned_text, c.text);
        EXPECT_EQ(std::get<jobs::Succeeded>(load(id).status).result.transcript.raw_text, c.raw);
        const auto asks = service_->asks();
        if (c.asked.empty()) {
            EXPECT_EQ(asks.size(), before) << c.raw;
        } else {
            ASSERT_EQ(asks.size(), before + 1) << c.raw;
            EXPECT_EQ(asks.back().user, c.asked);
        }
    }
}

// The processed route answers the raw transcript after the job's own vocabulary, and writes
// nothing.
TEST_F(CleanupRoutesTest, the_processed_transcript_is_the_raw_text_after_the_vocabulary_pass) {
    struct Case {
        std::string raw;
        vocabulary::Vocabulary vocabulary;
        int status;
        std::string text;  // or the error's message
    };
    const Case cases[] = {
        {"teh cat, tehran", {}, 200, "teh cat, tehran"},
        {"teh cat, tehran", {{}, {{"teh", "the"}}, {}}, 200, "the cat, tehran"},
        {"My signature.", {{}, {}, {{"my signature", "Best regards"}}}, 200, "Best regards"},
        {"please add my signature", {{}, {}, {{"my signature", "Best regards"}}}, 200, "please add my signature"},
        {"words", {{" "}, {}, {}}, 400, std::string(vocabulary::limits_message)},
    };
    std::uint8_t n = 1;
    for (const auto& c : cases) {
        auto job = saved_job(job_id(n++), transcribed(c.raw));
        job.request.options.vocabulary = c.vocabulary;
        write_job(job);
    }
    open();
    n = 1;
    for (const auto& c : cases) {
        const Uuid id = job_id(n++);
        auto answer = client_->get("/api/v1/jobs/" + id.to_string() + "/processed");
        EXPECT_EQ(answer.status, c.status) << c.raw << ": " << answer.body;
        const auto body = nlohmann::json::parse(answer.body);
        if (c.status == 200) {
            EXPECT_EQ(body["api_version"], "1");
            EXPECT_EQ(body["data"], nlohmann::json({{"text", c.text}})) << c.raw;
        } else {
            EXPECT_EQ(body["error"]["message"], c.text);
        }
        EXPECT_EQ(std::get<jobs::Succeeded>(load(id).status).result.transcript.raw_text, c.raw);
        EXPECT_TRUE(std::holds_alternative<cleanup::ResultOff>(cleanup_of(id)));
    }
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(CleanupRoutesTest, requests_are_checked_in_order) {
    write_job(saved_job(job_id(1), transcribed("words")));
    write_job(saved_job(job_id(2), jobs::Queued{}));
    open();
    const ModelSelection mini{ProviderId::openai, "gpt-4.1-mini"};
    struct Case {
        std::string id;
        std::string body;
        int status;
        std::string message;
    };
    const std::string good = R"({"api_version":"1","data":{"provider":"openai","model":"gpt-4.1-mini"}})";
    const Case cases[] = {
        {"not-a-uuid", "{", 400, "Job ID must be a UUID."},
        {job_id(1).to_string(), R"({"api_version":"2","data":{"provider":"openai","model":"gpt-4.1-mini"}})", 400,
         "Expected a version-one cleanup model selection."},
        {job_id(1).to_string(), R"({"api_version":"1","data":{"provider":"openai","model":"gpt-unknown"}})", 422,
         "Choose a supported text-processing model."},
        {job_id(9).to_string(), good, 404, "Transcription job was not found."},
        {job_id(2).to_string(), good, 400, "Cleanup requires a successfully saved original transcript."},
    };
    for (const auto& c : cases) {
        auto answer = client_->call(http::Method::post, "/api/v1/jobs/" + c.id + "/cleanup", {{"content-type", "application/json"}},
                                    c.body);
        EXPECT_EQ(answer.status, c.status) << c.id << " " << answer.body;
        EXPECT_EQ(message_of(answer), c.message) << c.id;
    }
    EXPECT_TRUE(service_->requests().empty());

    auto queued = client_->get("/api/v1/jobs/" + job_id(2).to_string() + "/processed");
    EXPECT_EQ(queued.status, 400);
    EXPECT_EQ(message_of(queued), cleanup::no_processed_transcript_message);
    EXPECT_EQ(message_of(client_->get("/api/v1/jobs/x/processed")), "Job ID must be a UUID.");
}

TEST_F(CleanupRoutesTest, the_provider_listing_has_the_custom_models_last_and_no_local_ones) {
    add_custom(cleanup::custom::CustomModel{ProviderId::openrouter, "acme/m", cleanup::custom::Reasoning::off,
                                            cleanup::custom::Reasoning::low, {}, {}});
    open();
    auto listed = client_->get("/api/v1/cleanup/providers");
    ASSERT_EQ(listed.status, 200);
    const auto data = nlohmann::json::parse(listed.body)["data"];
    ASSERT_EQ(data.size(), 11u);
    EXPECT_EQ(data.back()["selection"]["model"], "acme/m");
    EXPECT_TRUE(data.back().contains("custom"));
    for (const auto& entry : data) EXPECT_NE(entry["selection"]["provider"], "local");
}

TEST_F(CleanupRoutesTest, a_restart_turns_a_pending_cleanup_into_failed) {
    write_job(saved_job(job_id(1), transcribed("left pending", cleanup::ResultPending{})));
    write_job(saved_job(job_id(2), transcribed("done", cleanup::ResultSucceeded{"Done.", {ProviderId::openai, "gpt-4.1-mini"}})));
    open();
    const auto result = cleanup_of(job_id(1));
    const auto* failed = std::get_if<cleanup::ResultFailed>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.code, ErrorCode::provider_failed);
    EXPECT_EQ(failed->error.message, jobs::runtime::cleanup_stopped_message);
    EXPECT_TRUE(failed->error.retryable);
    EXPECT_TRUE(std::holds_alternative<cleanup::ResultSucceeded>(cleanup_of(job_id(2))));
    // And a new request may start it again.
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), {ProviderId::openai, "gpt-4.1-mini"}).status, 202);
    EXPECT_TRUE(std::holds_alternative<cleanup::ResultSucceeded>(settled(job_id(1))));
}

}  // namespace

namespace {

// The bundled formatter on the real local worker cleans a job as a cloud model would.
TEST_F(CleanupRoutesTest, the_bundled_formatter_on_the_local_worker_cleans_a_job) {
    const fs::path text_runtime = text_runtime_with_worker();
    auto local = cleanup::local_text::open_state(text_runtime, scratch_.path() / "Models" / "text",
                                                 scratch_.path() / "State" / "text-models", std::nullopt);
    ASSERT_TRUE(local) << local.error().message;
    ASSERT_TRUE(rt::block_on(runtime_, (*local)->manager->import_weights(TEXT_MODEL, "sorvane-formatter-en")));
    use_local_text(*local);

    write_job(saved_job(job_id(1), transcribed("hello there. i agree")));
    open();
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), {ProviderId::local, "sorvane-formatter-en"}).status, 202);
    EXPECT_EQ(cleaned_text(settled(job_id(1))), "Hello there. I agree.");
    std::lock_guard lock((*local)->last_mutex);
    ASSERT_TRUE((*local)->last_execution);
    EXPECT_EQ((*local)->last_execution->backend, "cpu");
    EXPECT_TRUE((*local)->last_execution->fallback);
}

}  // namespace

namespace {

// The formatter's weights fetched through the local-model routes from a model host on 127.0.0.1,
// then the cleanup route running the job on them with the real local worker.
TEST_F(CleanupRoutesTest, the_formatter_downloaded_from_a_model_host_cleans_a_job) {
    const std::string weights = platform::testing::file_content(TEXT_MODEL);
    local_stt::testing::FakeModelHost host(weights);
    const fs::path text_runtime = text_runtime_with_worker();
    auto catalogue = cleanup::local_text::manager_catalogue();
    for (auto& entry : catalogue)
        if (entry.id == "sorvane-formatter-en") entry.source_url = host.url();
    local_stt::managed::ManagerConfig manager_config;
    manager_config.models_dir = scratch_.path() / "Models" / "text";
    manager_config.state_dir = scratch_.path() / "State" / "text-models";
    manager_config.runtime_dir = text_runtime;
    auto manager = local_stt::managed::Manager::load(manager_config, catalogue, runtime_.executor());
    ASSERT_TRUE(manager) << manager.error().message;
    auto local = std::make_shared<cleanup::local_text::LocalTextState>();
    local->runtime_dir = text_runtime;
    local->manager = *manager;
    cleanup::local_text::RuntimeGetter getter = [local]() -> rt::Task<api::Result<cleanup::local_text::StateHandle>> {
        co_return local;
    };
    cleanup::local_text::RecordingCount none = []() -> rt::Task<std::uint64_t> { co_return 0; };
    http::TestClient models(http::Router::build(cleanup::local_text::router(getter, none), http::static_fallback(), {}),
                            runtime_.executor());
    const auto weights_of = [&] {
        const auto status = nlohmann::json::parse(models.get("/api/v1/modes/local-models").body)["data"];
        for (const auto& model : status["models"])
            if (model["id"] == "sorvane-formatter-en") return model["weights"];
        return nlohmann::json();
    };
    EXPECT_EQ(weights_of()["state"], "not_installed");

    use_local_text(local);
    write_job(saved_job(job_id(1), transcribed("hello there. i agree")));
    open();
    // Before the download the job cannot run on the formatter.
    ASSERT_EQ(post_cleanup(job_id(1).to_string(), {ProviderId::local, "sorvane-formatter-en"}).status, 202);
    const auto before = settled(job_id(1));
    ASSERT_TRUE(std::holds_alternative<cleanup::ResultFailed>(before));

    ASSERT_EQ(models.call(http::Method::post, "/api/v1/modes/local-models/sorvane-formatter-en/download").status, 200);
    nlohmann::json state;
    for (int i = 0; i < 400; ++i) {
        state = weights_of();
        if (state["state"] == "installed") break;
        std::this_thread::sleep_for(milliseconds(25));
    }
    ASSERT_EQ(state["state"], "installed") << state.dump();
    EXPECT_TRUE(cleanup::local_text::is_installed(*local, "sorvane-formatter-en"));

    ASSERT_EQ(post_cleanup(job_id(1).to_string(), {ProviderId::local, "sorvane-formatter-en"}).status, 202);
    EXPECT_EQ(cleaned_text(settled(job_id(1))), "Hello there. I agree.");
    EXPECT_EQ(std::get<jobs::Succeeded>(load(job_id(1)).status).result.transcript.raw_text, "hello there. i agree");
}

}  // namespace
