// Mode processing's model runs against the fake text services on 127.0.0.1: what the client
// notes of each response, the one immediate second try, and a slow primary that loses to the
// fallback and has its connection closed.
#include "../text_support.h"
#include "cleanup/modes/diagnostics.h"
#include "cleanup/modes/processing.h"
#include "cleanup/local_text/state.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>

namespace {

using namespace text_test;
using cleanup::modes::Diagnostics;
using cleanup::modes::ModeKind;
using cleanup::modes::ModeProfile;
using fake_https::RecordedRequest;
using fake_https::Reply;
namespace processing = cleanup::modes::processing;
namespace diagnostics = cleanup::modes::diagnostics;
using json = nlohmann::json;

const ModelSelection gemini{ProviderId::gemini, "gemini-3.8-flash"};
const ModelSelection grok{ProviderId::grok, "grok-4.6"};
const ModelSelection openai{ProviderId::openai, "gpt-4.1-mini"};

class ModelService : public TextModelTest {
protected:
    processing::Models models() {
        processing::Models models;
        models.send = processing::client_request(provider());
        models.latency = std::make_shared<cleanup::provider::LatencyTable>();
        models.ties = rt::seeded_ties(3);
        return models;
    }

    // A request whose check takes any reply as the text.
    static processing::ModelRequest request(const ModelSelection& selection) {
        processing::ModelRequest request;
        request.system = "S";
        request.user = "U";
        request.selection = selection;
        request.check = [](std::string_view reply, const diagnostics::Handle&) -> api::Result<std::string> {
            return std::string(reply);
        };
        return request;
    }

    // One attempt on a strand of the runtime, as a run makes it.
    processing::AttemptOutcome attempt(const processing::Models& models, processing::ModelRequest request) {
        auto shared = std::make_shared<const processing::ModelRequest>(std::move(request));
        auto strand = asio::make_strand(runtime_.executor());
        auto work = [](processing::Models models, std::shared_ptr<const processing::ModelRequest> request)
            -> rt::Task<processing::AttemptOutcome> {
            co_return co_await processing::run_attempt(models, request->selection, request, false);
        };
        return rt::block_on(runtime_, asio::co_spawn(strand, work(models, shared), asio::use_awaitable));
    }
};

TEST_F(ModelService, token_counts_of_each_reply_shape_reach_the_attempts_record) {
    struct Case {
        const char* name;
        ModelSelection selection;
        json usage;  // merged into the provider's own reply
        std::optional<std::uint64_t> input, output, thought;
        std::optional<std::string> served_by;
    };
    const std::vector<Case> cases = {
        {"chat completions", grok,
         {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"completion_tokens_details", {{"reasoning_tokens", 0}}}}},
          {"provider", "xai-east"}},
         7, 3, 0, "xai-east"},
        {"gemini", gemini,
         {{"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 4}, {"thoughtsTokenCount", 9}}},
          {"usage", {{"input_tokens", 30}}}},
         12, 4, 9, std::nullopt},
        {"responses", openai,
         {{"usage", {{"input_tokens", 11}, {"output_tokens", 2}, {"output_tokens_details", {{"reasoning_tokens", 1}}}}},
          {"provider", std::string(65, 'p')}},
         11, 2, 1, std::nullopt},
        {"fractions and strings are no counts", grok,
         {{"usage", {{"prompt_tokens", 7.0}, {"completion_tokens", "3"}}}},
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        service_->reply_with(c.selection.provider, c.selection.model, [&c](const RecordedRequest&) {
            json body = json::parse(fake_text::reply_for(c.selection.provider, "the text"));
            body.erase("usage");
            body.update(c.usage);
            return Reply::json(200, body.dump());
        });
        auto outcome = attempt(models(), request(c.selection));
        ASSERT_TRUE(outcome.result) << c.name << ": " << outcome.result.error().message;
        EXPECT_EQ(*outcome.result, "the text") << c.name;
        const Diagnostics& record = outcome.record;
        EXPECT_EQ(record.input_tokens, c.input) << c.name;
        EXPECT_EQ(record.output_tokens, c.output) << c.name;
        EXPECT_EQ(record.thought_tokens, c.thought) << c.name;
        EXPECT_EQ(record.served_by, c.served_by) << c.name;
        ASSERT_TRUE(record.first_response_ms) << c.name;
        ASSERT_TRUE(record.response_complete_ms) << c.name;
        EXPECT_LE(*record.first_response_ms, *record.response_complete_ms) << c.name;
    }
}

TEST_F(ModelService, a_run_keeps_the_winning_attempts_counts) {
    service_->reply_with(ProviderId::grok, "", [](const RecordedRequest&) {
        json body = json::parse(fake_text::chat_reply("done"));
        body["usage"] = {{"prompt_tokens", 21}, {"completion_tokens", 8}};
        return Reply::json(200, body.dump());
    });
    ModeProfile profile;
    profile.kind = ModeKind::super;
    profile.text_model = grok;
    auto run = std::make_shared<diagnostics::Cell>();
    auto strand = asio::make_strand(runtime_.executor());
    auto answer = rt::block_on(runtime_, asio::co_spawn(strand,
                                                        processing::run_models(models(), request(grok), profile, run,
                                                                               std::nullopt),
                                                        asio::use_awaitable));
    ASSERT_TRUE(answer) << answer.error().message;
    const Diagnostics record = run->copy();
    EXPECT_EQ(record.input_tokens, 21u);
    EXPECT_EQ(record.output_tokens, 8u);
    EXPECT_TRUE(record.first_response_ms.has_value());
    ASSERT_EQ(record.model_attempts.size(), 1u);
    EXPECT_EQ(record.model_attempts[0].state, "succeeded");
}

TEST_F(ModelService, a_rate_limited_reply_is_tried_once_more_at_once_and_never_a_third_time) {
    // The 429's pause is the client's to keep: the second try is refused by the cooling model
    // without reaching the service, and the outcome is that refusal.
    std::atomic<int> asked{0};
    service_->reply_with(ProviderId::grok, "", [&asked](const RecordedRequest&) {
        ++asked;
        return Reply::json(429, R"({"error":{"message":"slow down"}})");
    });
    auto limited = attempt(models(), request(grok));
    ASSERT_FALSE(limited.result);
    EXPECT_EQ(limited.result.error().code, api::ErrorCode::rate_limited);
    EXPECT_EQ(limited.result.error().message, cleanup::provider::cooling_down_message);
    EXPECT_EQ(asked.load(), 1);

    // A reply the check refuses is asked for again at once, from the service.
    std::atomic<int> replies{0};
    service_->reply_with(ProviderId::gemini, gemini.model, [&replies](const RecordedRequest&) {
        return Reply::json(200, fake_text::gemini_reply(replies++ == 0 ? "not json" : R"({"text":"fixed"})"));
    });
    auto checked = request(gemini);
    checked.check = [](std::string_view reply, const diagnostics::Handle& cell) -> api::Result<std::string> {
        if (reply.front() != '{') return base::fail(diagnostics::note_rejection(cell, "json"));
        return std::string(reply);
    };
    auto retried = attempt(models(), checked);
    ASSERT_TRUE(retried.result) << retried.result.error().message;
    EXPECT_EQ(*retried.result, R"({"text":"fixed"})");
    EXPECT_EQ(replies.load(), 2);
    EXPECT_FALSE(retried.record.rejection.has_value());  // cleared for the second try
}

TEST_F(ModelService, a_slow_primary_loses_to_the_fallback_and_its_connection_is_closed) {
    service_->reply_with(ProviderId::openai, openai.model, [](const RecordedRequest&) { return Reply::silence(); });
    service_->reply_with(ProviderId::grok, "", [](const RecordedRequest&) {
        return Reply::json(200, fake_text::chat_reply("from the fallback"));
    });
    ModeProfile profile;
    profile.kind = ModeKind::super;
    profile.text_model = openai;
    profile.fallback_model = grok;
    profile.fallback_after_ms = 250;
    auto with_samples = models();
    // Three quick successes: the learned wait is under the profile's least one.
    for (int i = 0; i < 3; ++i) processing::record_latency(*with_samples.latency, openai, profile.fast_processing, 50);

    auto run = std::make_shared<diagnostics::Cell>();
    auto strand = asio::make_strand(runtime_.executor());
    auto answer = rt::block_on(
        runtime_, asio::co_spawn(strand, processing::run_models(with_samples, request(openai), profile, run, std::nullopt),
                                 asio::use_awaitable));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "from the fallback");
    EXPECT_TRUE(service_->server().wait_for_client_closes(1, std::chrono::seconds(10)))
        << "the primary's connection stayed open";

    const Diagnostics record = run->copy();
    EXPECT_TRUE(record.fallback_attempted);
    EXPECT_TRUE(record.fallback_used);
    EXPECT_EQ(record.selected_model, grok);
    ASSERT_EQ(record.model_attempts.size(), 2u);
    EXPECT_EQ(record.model_attempts[0].role, "primary");
    EXPECT_EQ(record.model_attempts[0].state, "abandoned");
    EXPECT_EQ(record.model_attempts[1].role, "fallback");
    EXPECT_EQ(record.model_attempts[1].state, "succeeded");
    EXPECT_GE(record.model_attempts[1].started_after_ms, 250u);
}

TEST_F(ModelService, a_busy_local_worker_marks_its_attempt_as_out_of_local_capacity) {
    struct Case {
        const char* name;
        api::ApiError failure;
        bool exhausted;
    };
    const Case cases[] = {
        {"the worker lock held past its patience",
         api::ApiError::make(api::ErrorCode::rate_limited, std::string(cleanup::local_text::busy_device_message), true), true},
        {"another failure of the local worker",
         api::ApiError::make(api::ErrorCode::provider_unavailable, "Local text worker exited during model loading.", true),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = this->config();
        config.local = [failure = c.failure](ModelSelection, std::string, std::string) -> rt::Task<api::Result<std::string>> {
            co_return base::fail(failure);
        };
        auto local_models = models();
        local_models.send = processing::client_request(make_provider(std::move(config)));
        const auto outcome = attempt(local_models, request({ProviderId::local, "sorvane-formatter-en"}));
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.result.error().code, c.failure.code) << outcome.result.error().message;
        EXPECT_EQ(outcome.record.local_capacity_exhausted, c.exhausted);
    }
}

}  // namespace
