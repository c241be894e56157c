// Mode previews through their route over a store on a scratch folder: two at a time, what a
// preview refuses, where its passage and glossary come from, the answer's shape and its deadline.
#include "cleanup/modes/preview.h"
#include "cleanup/modes/routes.h"
#include "http/test_client.h"
#include "jobs/disk.h"
#include "json_records/records.h"
#include "mode_support.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace preview_test {
namespace {

using namespace modes_test;
using namespace std::chrono_literals;
namespace preview = cleanup::modes::preview;
namespace processing = cleanup::modes::processing;
using cleanup::modes::Diagnostics;
using cleanup::modes::Mishearing;
using cleanup::modes::PreviewRequest;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// A text model that rewrites the one span it is sent (capitalised, closed with a full stop),
// answering at once, once released, or never.
class FakeModel {
public:
    std::shared_ptr<rt::Clock> clock = rt::system_clock();
    std::atomic<bool> hold{false};
    std::atomic<bool> never{false};
    std::atomic<int> entered{0};

    std::vector<std::string> users() {
        std::lock_guard lock(mutex_);
        return users_;
    }

    std::shared_ptr<const processing::ModelSource> source() {
        auto made = std::make_shared<processing::ModelSource>();
        made->get = [this]() -> rt::Task<api::Result<processing::ModelAccess>> {
            processing::ModelAccess access;
            access.models.clock = clock;
            access.models.latency = std::make_shared<cleanup::provider::LatencyTable>();
            access.models.send = [this](providers::ModelSelection, std::string, std::string user, bool,
                                        cleanup::modes::diagnostics::Handle) -> rt::Task<api::Result<std::string>> {
                {
                    std::lock_guard lock(mutex_);
                    users_.push_back(user);
                }
                ++entered;
                if (never) co_await clock->sleep_until(rt::TimePoint::max());
                while (hold) {
                    asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                std::string span = trimmed(nlohmann::json::parse(user).at("editable_spans").at(0).get<std::string>());
                if (!span.empty() && span[0] >= 'a' && span[0] <= 'z') span[0] = static_cast<char>(span[0] - 32);
                co_return nlohmann::json{{"spans", {span + "."}}}.dump();
            };
            co_return access;
        };
        return made;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> users_;
};

class Previews : public ModeFixture {
protected:
    FakeModel model;
    std::vector<Mishearing> learned;
    http::TestClient client{http::Router::build(cleanup::modes::routes::router(getter()), http::static_fallback(), {}),
                            runtime.executor()};

    Previews() {
        modes->models = model.source();
        modes->neighbours.read_learning = [this](const store::LearningStore&)
            -> rt::Task<api::Result<std::vector<Mishearing>>> { co_return learned; };
    }

    std::function<rt::Task<api::Result<cleanup::modes::routes::StoreHandle>>()> getter() {
        return [this]() -> rt::Task<api::Result<cleanup::modes::routes::StoreHandle>> { co_return modes; };
    }

    static ModeProfile super_mode() { return with_model(profile_of(ModeKind::super)); }

    static nlohmann::json data_of(const ModeProfile& profile, const std::string& text) {
        return {{"profile", nlohmann::json::parse(json_records::to_compact(profile))}, {"text", text}};
    }
    static std::string body_of(const nlohmann::json& data, const std::string& version = "1") {
        return nlohmann::json{{"api_version", version}, {"data", data}}.dump();
    }
    http::Request request_of(const std::string& body) {
        http::Request request = http::request_for(http::Method::post, "/api/v1/modes/preview");
        request.headers = {{"content-type", "application/json"}};
        request.body = http::Body::from_bytes(body);
        return request;
    }
    http::ClientResponse post(const std::string& body) { return client.send(request_of(body)); }

    static std::string message_of(const http::ClientResponse& response) {
        auto parsed = nlohmann::json::parse(response.body, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("error")) return "";
        return parsed["error"].value("message", "");
    }

    bool entered(int count) {
        for (int i = 0; i < 1000 && model.entered < count; ++i) std::this_thread::sleep_for(5ms);
        return model.entered >= count;
    }
};

TEST_F(Previews, AThirdPreviewIsRefusedWhileTwoRun) {
    model.hold = true;
    const std::string body = body_of(data_of(super_mode(), "hello there friend"));
    auto first = client.start(request_of(body));
    auto second = client.start(request_of(body));
    ASSERT_TRUE(entered(2));

    const auto third = post(body);
    EXPECT_EQ(third.status, 400);
    EXPECT_EQ(message_of(third), preview::busy_message);
    EXPECT_EQ(third.header("retry-after"), "");
    // Refused at once, never queued: the model saw two requests.
    EXPECT_EQ(model.entered, 2);

    model.hold = false;
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    const auto next = post(body);
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(modes->preview_gate.available(), 2u);
}

TEST_F(Previews, TheAnswerHoldsTheRewriteThePassageAsGivenAndTheRunsRecord) {
    const auto answer = post(body_of(data_of(super_mode(), "  hello there friend \n")));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto data = nlohmann::json::parse(answer.body).at("data");
    EXPECT_EQ(data.at("text"), "  Hello there friend. \n");
    EXPECT_EQ(data.at("input_text"), "  hello there friend \n");
    const auto text_at = answer.body.find("\"text\":"), input_at = answer.body.find("\"input_text\":"),
               diagnostics_at = answer.body.find("\"diagnostics\":");
    EXPECT_LT(text_at, input_at);
    EXPECT_LT(input_at, diagnostics_at);
    auto record = json_records::read_bytes<Diagnostics>(data.at("diagnostics").dump());
    ASSERT_TRUE(record);
    ASSERT_EQ(record->model_attempts.size(), 1u);
    EXPECT_EQ(record->model_attempts[0].role, "primary");
    EXPECT_EQ(record->model_attempts[0].state, "succeeded");
    EXPECT_EQ(record->selected_model, super_mode().text_model);
    EXPECT_FALSE(record->reused_draft);
    // Nothing stored: no settings file, no record.
    EXPECT_FALSE(fs::exists(modes->settings_path()));
    EXPECT_TRUE(fs::is_empty(modes->root));
}

TEST_F(Previews, ARegularModeAnswersItsPassageWithAnEmptyRecordWrittenInFull) {
    auto data = data_of(profile_of(ModeKind::regular), "hello there");
    data["context"] = {{"application", "Editor"}, {"selected_text", "picked"}, {"clipboard", "copied"}};
    const auto answer = post(body_of(data));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto parsed = nlohmann::json::parse(answer.body).at("data");
    EXPECT_EQ(parsed.at("text"), "hello there");
    EXPECT_TRUE(parsed.at("diagnostics").is_object());
    EXPECT_TRUE(parsed.at("diagnostics").contains("processing_ms"));
    EXPECT_EQ(model.entered, 0);
}

TEST_F(Previews, Refusals) {
    const auto queued = [] {
        auto job = succeeded_job("hello from the job");
        job.status = jobs::Queued{};
        return job;
    }();
    jobs->put(queued);
    const auto long_job = succeeded_job(std::string(20'001, 'a'));
    jobs->put(long_job);
    auto command = with_model(profile_of(ModeKind::command));
    command.context.selected_text = false;
    auto no_model = profile_of(ModeKind::super);

    const std::string bad_body(cleanup::modes::routes::bad_preview_message);
    const std::string passage(preview::passage_message);
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    };
    auto with = [](nlohmann::json data, const char* key, nlohmann::json value) {
        data[key] = std::move(value);
        return data;
    };
    const auto base = data_of(super_mode(), "hello there friend");
    auto without_text = base;
    without_text.erase("text");
    const std::vector<Case> cases = {
        {"an undeclared key", body_of(with(base, "mode", "super")), 400, bad_body},
        {"another version", body_of(base, "2"), 400, bad_body},
        {"no text beside a job", body_of(with(without_text, "job_id", queued.id.to_string())), 400, bad_body},
        {"not JSON", "{", 400, bad_body},
        {"20,001 bytes", body_of(data_of(super_mode(), std::string(20'001, 'a'))), 400, passage},
        {"19,990 letters and 20 spaces", body_of(data_of(super_mode(), std::string(19'990, 'a') + std::string(20, ' '))),
         400, passage},
        {"only white space", body_of(data_of(super_mode(), " \t\n  ")), 400, passage},
        {"empty", body_of(data_of(super_mode(), "")), 400, passage},
        {"no such job", body_of(with(base, "job_id", Uuid::random_v4().to_string())), 404,
         std::string(jobs::disk::job_not_found_message)},
        {"a queued job", body_of(with(base, "job_id", queued.id.to_string())), 400,
         std::string(preview::completed_message)},
        {"a job transcript over the limit", body_of(with(base, "job_id", long_job.id.to_string())), 400, passage},
        {"a command mode whose policy drops the selection",
         body_of(with(data_of(command, "make it shorter"), "context",
                      {{"application", ""}, {"selected_text", "the target"}, {"clipboard", ""}})),
         400, std::string(store::command_target_message)},
        {"no model at all", body_of(data_of(no_model, "hello there friend")), 503,
         std::string(processing::no_model_message)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = post(c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(message_of(answer), c.message);
    }
    EXPECT_EQ(model.entered, 0);
    EXPECT_EQ(modes->preview_gate.available(), 2u);

    const auto limit = post(body_of(data_of(super_mode(), std::string(20'000, 'a'))));
    EXPECT_EQ(limit.status, 200) << limit.body;
    // A null job and a null glossary read as none.
    auto nulls = data_of(super_mode(), "hello there friend");
    nulls["job_id"] = nullptr;
    nulls["glossary"] = nullptr;
    const auto unnamed = post(body_of(nulls));
    ASSERT_EQ(unnamed.status, 200) << unnamed.body;
    EXPECT_EQ(nlohmann::json::parse(unnamed.body)["data"]["input_text"], "hello there friend");
    // A body that is not declared JSON is refused like a malformed one.
    http::Request plain = request_of(body_of(data_of(super_mode(), "hello there friend")));
    plain.headers = {{"content-type", "text/plain"}};
    const auto refused = client.send(std::move(plain));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message_of(refused), bad_body);
}

TEST_F(Previews, AJobsRawTranscriptIsThePassageWhateverTheText) {
    auto job = succeeded_job("hello from the job");
    std::get<jobs::Succeeded>(job.status).result.cleanup = cleanup::ResultSucceeded{"Cleaned text.", {}};
    jobs->put(job);
    auto data = data_of(super_mode(), "");
    data["job_id"] = job.id.to_string();
    const auto answer = post(body_of(data));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto parsed = nlohmann::json::parse(answer.body).at("data");
    EXPECT_EQ(parsed.at("input_text"), "hello from the job");
    EXPECT_EQ(parsed.at("text"), "Hello from the job.");
}

TEST_F(Previews, TheGlossaryAsSentOrFromTheJobsHintsAndTheLearnedMishearings) {
    learned = {Mishearing{"sore vain", "SORVANE", std::nullopt}, Mishearing{"tumble", "Tamble", std::string("names")}};
    auto job = succeeded_job("hello from the job", {" Sorvane ", "sorvane", "Kasbon"});
    jobs->put(job);
    struct Case {
        const char* name;
        std::optional<nlohmann::json> glossary;
        std::optional<nlohmann::json> terms, mishearings;  // none: the key is left out
    };
    const nlohmann::json learned_list = {{{"heard", "sore vain"}, {"meant", "SORVANE"}},
                                         {{"heard", "tumble"}, {"meant", "Tamble"}, {"when", "names"}}};
    const std::vector<Case> cases = {
        {"built", std::nullopt, nlohmann::json{"Sorvane", "Kasbon", "Tamble"}, learned_list},
        {"sent empty", nlohmann::json{{"terms", nlohmann::json::array()}, {"mishearings", nlohmann::json::array()}},
         std::nullopt, std::nullopt},
        {"sent as is", nlohmann::json{{"terms", {" x ", "x"}}}, nlohmann::json{" x ", "x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = data_of(super_mode(), "");
        data["job_id"] = job.id.to_string();
        if (c.glossary) data["glossary"] = *c.glossary;
        const auto before = model.users().size();
        const auto answer = post(body_of(data));
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto users = model.users();
        ASSERT_EQ(users.size(), before + 1);
        const auto user = nlohmann::json::parse(users.back());
        EXPECT_EQ(user.contains("Glossary") ? std::optional(user["Glossary"]) : std::nullopt, c.terms);
        EXPECT_EQ(user.contains("Known Mishearings") ? std::optional(user["Known Mishearings"]) : std::nullopt,
                  c.mishearings);
    }
}

TEST_F(Previews, APreviewPastItsDeadlineTimesOutAndFreesItsPermit) {
    auto clock = std::make_shared<rt::ManualClock>();
    model.clock = clock;
    model.never = true;
    PreviewRequest request;
    request.profile = super_mode();
    request.text = "hello there friend";
    auto pending = asio::co_spawn(runtime.executor(), preview::preview(modes, request), asio::use_future);
    ASSERT_TRUE(entered(1));
    clock->advance(2999ms);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    const auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, api::ErrorCode::invalid_request);
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(result.error().message, preview::timed_out_message);
    EXPECT_EQ(modes->preview_gate.available(), 2u);
}

TEST(PreviewDuration, SuperModesGetARunsBudgetOthersTwoMinutes) {
    struct Case {
        const char* name;
        ModeKind kind;
        std::function<void(ModeProfile&)> change;
        std::vector<std::uint64_t> samples;
        std::chrono::milliseconds duration;
    };
    const auto fallback = providers::ModelSelection{providers::ProviderId::openai, "fallback"};
    const std::vector<Case> cases = {
        {"Super, nothing set", ModeKind::super, [](ModeProfile&) {}, {}, 3000ms},
        {"Super, a fallback after 1 s and 2.5 s of polishing", ModeKind::super,
         [&](ModeProfile& p) {
             p.fallback_model = fallback;
             p.fallback_after_ms = 1000;
             p.polish_timeout_ms = 2500;
         },
         {}, 5000ms},
        {"Super, a fallback whose learned wait is 4 s", ModeKind::super,
         [&](ModeProfile& p) { p.fallback_model = fallback; }, {2000, 2000, 2000}, 6000ms},
        {"Super, a long polishing wait", ModeKind::super, [](ModeProfile& p) { p.polish_timeout_ms = 20'000; }, {},
         20'000ms},
        {"Regular", ModeKind::regular, [](ModeProfile& p) { p.polish_timeout_ms = 2000; }, {}, 120'000ms},
        {"Command", ModeKind::command, [](ModeProfile& p) { p.polish_timeout_ms = 2000; }, {}, 120'000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = with_model(profile_of(c.kind));
        c.change(profile);
        cleanup::provider::LatencyTable table;
        for (auto ms : c.samples) processing::record_latency(table, *profile.text_model, profile.fast_processing, ms);
        EXPECT_EQ(preview::preview_duration(profile, table), c.duration);
    }
}

}  // namespace
}  // namespace preview_test
