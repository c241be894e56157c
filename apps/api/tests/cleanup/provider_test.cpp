// CleanupProvider against the fake text services on 127.0.0.1: what each request carries, how
// statuses, waits, oversized and error replies come back, the common checks before any request,
// prewarm and its connection, and span formatting.
#include "cleanup/modes/processing.h"
#include "cleanup/provider_wire.h"
#include "json_records/records.h"
#include "runtime/time.h"
#include "text_support.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace {

using namespace text_test;
using api::ErrorCode;
using cleanup::custom::CustomModel;
using cleanup::custom::Reasoning;
using fake_https::RecordedRequest;
using fake_https::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

const ModelSelection mini{ProviderId::openai, "gpt-4.1-mini"};
const ModelSelection luna{ProviderId::openai, "gpt-5.6-luna"};

using CleanupRequestTest = TextModelTest;

TEST_F(CleanupRequestTest, each_provider_is_asked_with_its_body_and_credential_header) {
    struct Case {
        ModelSelection selection;
        std::string path;
        std::string header;
        std::string value;
    };
    const Case cases[] = {
        {mini, "/openai/v1/responses", "authorization", "Bearer key-0"},
        {{ProviderId::gemini, "gemini-3.8-flash"}, "/gemini/v1beta/models/gemini-3.8-flash:generateContent", "x-goog-api-key", "key-1"},
        {{ProviderId::grok, "grok-4.6"}, "/xai/v1/chat/completions", "authorization", "Bearer key-2"},
        {{ProviderId::openrouter, "inception/mercury-2.5"}, "/openrouter/api/v1/chat/completions", "authorization", "Bearer key-4"},
    };
    for (const auto& c : cases) {
        const auto before = service_->requests().size();
        auto answer = ask(c.selection, "the instructions", R"({"spans":["hello"]})");
        ASSERT_TRUE(answer) << c.path << ": " << answer.error().message;
        EXPECT_EQ(*answer, R"({"spans":["hello"]})") << c.path;
        const auto requests = service_->requests();
        ASSERT_EQ(requests.size(), before + 1) << c.path;
        const RecordedRequest& sent = requests.back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.header(c.header), c.value) << c.path;
        EXPECT_EQ(sent.count("authorization") + sent.count("x-goog-api-key"), 1u) << c.path;
        EXPECT_EQ(sent.header("content-type"), "application/json") << c.path;
        const auto level = cleanup::provider::reasoning_level(c.selection, false, std::nullopt);
        EXPECT_EQ(sent.body, cleanup::provider::request_body(c.selection.provider, c.selection.model, "the instructions",
                                                             R"({"spans":["hello"]})", level, std::nullopt)
                                 .dump())
            << c.path;
        const auto asked = service_->asks().back();
        EXPECT_EQ(asked.system, "the instructions");
    }
}

TEST_F(CleanupRequestTest, statuses_come_back_as_errors_and_pauses_as_waits) {
    add_custom(CustomModel{ProviderId::openrouter, "acme/custom", Reasoning::off, Reasoning::low, {}, {}});
    struct Case {
        ModelSelection selection;
        int status;
        std::optional<std::string> retry_after;
        ErrorCode code;
        std::optional<int> wait_seconds;  // none: no wait recorded
    };
    const Case cases[] = {
        {{ProviderId::openrouter, "acme/custom"}, 404, std::nullopt, ErrorCode::unsupported_capability, std::nullopt},
        {{ProviderId::openrouter, "x-ai/grok-4.3"}, 422, std::nullopt, ErrorCode::unsupported_capability, std::nullopt},
        {{ProviderId::grok, "grok-4.6"}, 401, std::nullopt, ErrorCode::authentication_failed, std::nullopt},
        {{ProviderId::grok, "grok-4.3"}, 504, std::nullopt, ErrorCode::provider_timeout, std::nullopt},
        {mini, 429, "120", ErrorCode::rate_limited, 120},
        {luna, 429, "0", ErrorCode::rate_limited, 1},
        {{ProviderId::gemini, "gemini-3.8-flash"}, 503, "abc", ErrorCode::provider_failed, 5},
        {{ProviderId::openrouter, "anthropic/claude-haiku-4.5"}, 429, "1234567890123456789012345", ErrorCode::rate_limited,
         86'400},
        {{ProviderId::openrouter, "openai/gpt-5.6-luna"}, 502, "30", ErrorCode::provider_failed, std::nullopt},
    };
    for (const auto& c : cases) {
        service_->reply_with(c.selection.provider, c.selection.model, [c](const RecordedRequest&) {
            Reply reply = Reply::json(c.status, R"({"error":{"message":"provider text"}})");
            if (c.retry_after) reply.headers.push_back({"retry-after", *c.retry_after});
            return reply;
        });
        auto answer = ask(c.selection);
        ASSERT_FALSE(answer) << c.status;
        EXPECT_EQ(answer.error().code, c.code) << c.selection.model;
        EXPECT_EQ(answer.error().message.find("provider text"), std::string::npos);
        EXPECT_FALSE(answer.error().retry_after_ms);
        const auto wait = wait_of(c.selection);
        if (c.wait_seconds) {
            ASSERT_TRUE(wait) << c.selection.model;
            EXPECT_LE(*wait, seconds(*c.wait_seconds)) << c.selection.model;
            EXPECT_GT(*wait, seconds(*c.wait_seconds) - seconds(2)) << c.selection.model;
        } else {
            EXPECT_FALSE(wait) << c.selection.model;
        }
        // Each case uses its own model, so the providers' error routes are put back.
        service_->add_model(c.selection.provider, c.selection.model);
    }
}

TEST_F(CleanupRequestTest, a_cooling_model_is_refused_without_a_request_until_its_key_changes) {
    service_->reply_with(ProviderId::openai, "", [](const RecordedRequest&) {
        Reply reply = Reply::json(429, "{}");
        reply.headers.push_back({"retry-after", "30"});
        return reply;
    });
    ASSERT_FALSE(ask(mini));
    const auto sent = service_->requests().size();
    auto wait = wait_of(mini);
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, seconds(28));
    EXPECT_FALSE(wait_of(luna));

    auto again = ask(mini);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::rate_limited);
    EXPECT_EQ(again.error().message, cleanup::provider::cooling_down_message);
    EXPECT_EQ(service_->requests().size(), sent);

    keys_.set(ProviderId::openai, "another-key");
    EXPECT_FALSE(wait_of(mini));
}

TEST_F(CleanupRequestTest, waits_are_clamped_replaced_and_dropped_once_passed) {
    auto p = provider();
    p->record_wait("k", 0);
    auto wait = p->wait_of("k");
    ASSERT_TRUE(wait);
    EXPECT_LE(*wait, seconds(1));
    p->record_wait("k", 100'000);
    EXPECT_GT(*p->wait_of("k"), seconds(86'399));
    p->record_wait("k", 3);  // earlier than the stored instant, and still replaces it
    EXPECT_LE(*p->wait_of("k"), seconds(3));
    p->record_wait("short", 1);
    std::this_thread::sleep_for(milliseconds(1100));
    EXPECT_FALSE(p->wait_of("short"));
}

TEST_F(CleanupRequestTest, a_reply_of_a_million_bytes_is_read_and_one_more_is_refused) {
    const ModelSelection grok{ProviderId::grok, "grok-4.6"};
    for (const std::size_t size : {std::size_t{1'000'000}, std::size_t{1'000'001}}) {
        std::string body = fake_text::chat_reply("{}");
        body.append(size - body.size(), ' ');
        service_->reply_with(ProviderId::grok, "", [body](const RecordedRequest&) { return Reply::json(200, body); });
        auto answer = ask(grok);
        if (size == 1'000'000) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(*answer, "{}");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, ErrorCode::invalid_provider_response);
        }
    }
}

TEST_F(CleanupRequestTest, error_members_of_a_success_are_mapped_and_a_null_one_is_not_an_error) {
    const ModelSelection grok{ProviderId::grok, "grok-4.3"};
    std::string reply = R"({"error":{"code":429}})";
    service_->reply_with(ProviderId::grok, "", [&reply](const RecordedRequest&) { return Reply::json(200, reply); });
    auto limited = ask(grok);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code, ErrorCode::rate_limited);
    EXPECT_EQ(limited.error().message, "The text provider could not finish; the original is retained.");
    auto wait = wait_of(grok);
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, seconds(3));
    EXPECT_LE(*wait, seconds(5));

    const ModelSelection other{ProviderId::grok, "grok-4.6"};
    reply = R"({"error":null,"choices":[{"finish_reason":"stop","message":{"content":"fine"}}]})";
    auto fine = ask(other);
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(*fine, "fine");

    reply = "not json";
    auto broken = ask(other);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, ErrorCode::invalid_provider_response);
}

TEST_F(CleanupRequestTest, transport_failures_split_into_timeouts_and_the_rest) {
    auto config_short = config();
    config_short.total_limit = milliseconds(300);
    provider_ = make_provider(config_short);
    service_->reply_with(ProviderId::openai, "", [](const RecordedRequest&) { return Reply::silence(); });
    auto slow = ask(mini);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, ErrorCode::provider_timeout);
    EXPECT_EQ(slow.error().message, "Cleanup request timed out. The original transcript is available.");

    service_->reply_with(ProviderId::openai, "", [](const RecordedRequest&) { return Reply::close(); });
    auto closed = ask(mini);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, ErrorCode::provider_failed);
    EXPECT_EQ(closed.error().message, "Cleanup could not contact its provider. The original transcript is available.");
}

TEST_F(CleanupRequestTest, the_input_limit_counts_both_texts) {
    service_->answer_with([](const fake_text::Ask&) { return std::string("{}"); });
    auto fits = ask(mini, std::string(300'000, 's'), std::string(224'288, 'u'));
    ASSERT_TRUE(fits) << fits.error().message;
    const auto sent = service_->requests().size();
    auto over = ask(mini, std::string(300'000, 's'), std::string(224'289, 'u'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, ErrorCode::invalid_request);
    EXPECT_EQ(over.error().message, cleanup::provider::input_too_large_message);
    EXPECT_FALSE(over.error().retryable);
    EXPECT_EQ(service_->requests().size(), sent);
}

TEST_F(CleanupRequestTest, common_checks_fail_before_any_request_and_give_the_slot_back) {
    keys_.set(ProviderId::grok, "    ");
    const std::size_t free_before = work_->free_work_permits();
    auto no_key = ask({ProviderId::grok, "grok-4.6"});
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().code, ErrorCode::provider_unavailable);
    EXPECT_EQ(no_key.error().message, cleanup::provider::missing_key_message);

    auto unknown = ask({ProviderId::openai, "gpt-unknown"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::unsupported_capability);
    EXPECT_EQ(unknown.error().message, "Choose a supported text-processing model.");
    EXPECT_FALSE(unknown.error().retryable);
    EXPECT_EQ(work_->free_work_permits(), free_before);
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(CleanupRequestTest, a_busy_device_is_asked_again_for_a_quarter_second_then_refused) {
    auto first = work_->acquire_text_permit();
    auto second = work_->acquire_text_permit();
    ASSERT_TRUE(first && second);
    const auto started = std::chrono::steady_clock::now();
    auto refused = ask(mini);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::rate_limited);
    EXPECT_EQ(refused.error().message, "Device processing is busy; retry from saved audio/text.");
    EXPECT_GE(took, milliseconds(240));
    EXPECT_TRUE(service_->requests().empty());

    // A permit given back while the request is still asking is taken.
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(60));
        first = base::fail(api::ApiError{});
    });
    auto taken = ask(mini);
    release.join();
    EXPECT_TRUE(taken) << taken.error().message;
}

// A mode run asks through its attempt's record: a request refused a work slot marks that record,
// as a busy local model does, so a draft that failed so is followed by a fresh request.
TEST_F(CleanupRequestTest, a_request_refused_a_work_slot_marks_its_attempts_record) {
    auto send = cleanup::modes::processing::client_request(provider());
    auto ask_noted = [&](const cleanup::modes::diagnostics::Handle& cell) {
        return rt::block_on(runtime_, send(mini, "S", "U", false, cell));
    };
    auto first = work_->acquire_text_permit();
    auto second = work_->acquire_text_permit();
    ASSERT_TRUE(first && second);
    auto refused_cell = std::make_shared<cleanup::modes::diagnostics::Cell>();
    auto refused = ask_noted(refused_cell);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::rate_limited);
    EXPECT_TRUE(refused_cell->copy().local_capacity_exhausted);

    first = base::fail(api::ApiError{});
    second = base::fail(api::ApiError{});
    service_->answer_with([](const fake_text::Ask&) { return std::string(R"({"text":"ok"})"); });
    auto served_cell = std::make_shared<cleanup::modes::diagnostics::Cell>();
    ASSERT_TRUE(ask_noted(served_cell));
    EXPECT_FALSE(served_cell->copy().local_capacity_exhausted);
}

TEST_F(CleanupRequestTest, an_abandoned_request_ends_its_transfer_and_frees_its_slot) {
    std::atomic<int> arrived{0};
    service_->reply_with(ProviderId::openai, "", [&](const RecordedRequest&) {
        ++arrived;
        return Reply::silence();
    });
    const std::size_t free_before = work_->free_work_permits();
    auto p = provider();
    auto bounded = [p]() -> rt::Task<bool> {
        auto outcome = co_await rt::with_timeout(milliseconds(400), p->request(mini, "S", "U"));
        co_return !outcome.has_value();
    };
    EXPECT_TRUE(rt::block_on(runtime_, bounded()));
    EXPECT_EQ(arrived.load(), 1);
    EXPECT_EQ(work_->free_work_permits(), free_before);
}

TEST_F(CleanupRequestTest, a_record_without_a_client_still_lists_and_records_waits) {
    auto broken = config();
    broken.endpoints.tls_ca_file = (scratch_.path() / "missing.pem").string();
    provider_ = make_provider(broken);
    EXPECT_EQ(provider_->client(), nullptr);
    auto answer = ask(mini);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::provider_unavailable);
    EXPECT_EQ(answer.error().message, "Cleanup HTTP client could not initialize.");
    provider_->record_wait("k", 10);
    EXPECT_TRUE(provider_->wait_of("k"));
    auto keys = keys_.lookup();
    EXPECT_EQ(rt::block_on(runtime_, cleanup::provider::builtin_text_models(*store_, keys)).size(), 10u);
}

TEST_F(CleanupRequestTest, listings_flag_missing_keys_and_append_custom_models) {
    keys_.set(ProviderId::grok, std::nullopt);
    auto keys = keys_.lookup();
    auto listed = rt::block_on(runtime_, cleanup::provider::builtin_text_models(*store_, keys));
    ASSERT_EQ(listed.size(), 10u);
    for (const auto& option : listed) {
        EXPECT_EQ(option.configured, option.selection.provider != ProviderId::grok) << option.selection.model;
        EXPECT_FALSE(option.custom);
    }
    // A custom model named like a built-in one is listed twice; the list check keeps it out of
    // the store, this listing does not merge.
    add_custom(CustomModel{ProviderId::gemini, "gemini-2.5-pro", Reasoning::off, Reasoning::high, {}, {}});
    listed = rt::block_on(runtime_, cleanup::provider::builtin_text_models(*store_, keys));
    ASSERT_EQ(listed.size(), 11u);
    EXPECT_EQ(json_records::to_compact(listed.back()),
              R"({"selection":{"provider":"gemini","model":"gemini-2.5-pro"},"configured":true,"execution_location":"cloud","custom":{"fast":"off","balanced":"high"}})");
    EXPECT_EQ(json_records::to_compact(listed.front()),
              R"({"selection":{"provider":"openai","model":"gpt-4.1-mini"},"configured":true,"execution_location":"cloud"})");
}

TEST_F(CleanupRequestTest, prewarm_sends_one_cheap_request_and_leaves_its_connection_for_the_request) {
    provider()->prewarm({ProviderId::openrouter, "inception/mercury-2.5"});
    ASSERT_TRUE(service_->server().wait_for_requests(1, seconds(5)));
    auto first = service_->requests().front();
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.path, "/openrouter/api/v1/key");
    EXPECT_EQ(first.header("authorization"), "Bearer key-4");
    // The prewarm's answer is read and its connection handed back to the record's pool.
    std::this_thread::sleep_for(milliseconds(300));

    auto answer = ask({ProviderId::openrouter, "inception/mercury-2.5"});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(service_->server().handshakes(), 1u);

    // Nothing is sent for the local provider, an unknown model or a missing key.
    keys_.set(ProviderId::grok, std::nullopt);
    provider()->prewarm({ProviderId::local, "qwen3-4b-instruct-2507-q4"});
    provider()->prewarm({ProviderId::openai, "gpt-unknown"});
    provider()->prewarm({ProviderId::grok, "grok-4.6"});
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(service_->requests().size(), 2u);
}

TEST_F(CleanupRequestTest, five_prewarms_together_send_at_most_four_requests) {
    std::atomic<int> arrived{0};
    service_->handle("GET", "/openai/v1/models/gpt-4.1-mini", [&](const RecordedRequest&) {
        ++arrived;
        std::this_thread::sleep_for(milliseconds(800));
        return Reply::json(200, "{}");
    });
    for (int i = 0; i < 5; ++i) provider()->prewarm(mini);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_GE(arrived.load(), 1);
    EXPECT_LE(arrived.load(), 4);
}

TEST_F(CleanupRequestTest, spans_go_out_compact_and_come_back_as_answered) {
    auto spans = [&](std::vector<std::string> in) {
        return rt::block_on(runtime_, provider()->format_spans({ProviderId::openai, "gpt-4.1-mini"}, std::move(in)));
    };
    auto echoed = spans({" first", "second "});
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, (std::vector<std::string>{" first", "second "}));
    const auto asked = service_->asks().back();
    EXPECT_EQ(asked.user, R"({"spans":[" first","second "]})");
    EXPECT_EQ(asked.system, cleanup::provider::span_system_text);

    std::string answer;
    service_->answer_with([&answer](const fake_text::Ask&) { return answer; });
    answer = "{\"spans\":[\"A\",\"B\"]}\n";
    auto trailing_line = spans({"a", "b"});
    ASSERT_TRUE(trailing_line);
    EXPECT_EQ(*trailing_line, (std::vector<std::string>{"A", "B"}));

    answer = "{\"spans\":[\"A\",\"B\"]}x";
    auto trailing_letter = spans({"a", "b"});
    ASSERT_FALSE(trailing_letter);
    EXPECT_EQ(trailing_letter.error().code, ErrorCode::invalid_provider_response);
    EXPECT_EQ(trailing_letter.error().message, cleanup::provider::malformed_message);

    answer = R"({"spans":["A","B","C"]})";
    auto three = spans({"a", "b"});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->size(), 3u);

    answer = R"({"spans":["A"],"note":"x"})";
    EXPECT_FALSE(spans({"a"}));
}

}  // namespace
