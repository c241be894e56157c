// The text-model request's wire form and answer reading, without a network: the four providers'
// golden bodies, the status table, `retry-after`, error members, extraction and code fences.
#include "cleanup/provider.h"
#include "cleanup/provider_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cleanup::custom::CustomModel;
using cleanup::custom::Reasoning;
using namespace cleanup::provider;
using api::ErrorCode;
using providers::ModelSelection;
using providers::ProviderId;
using nlohmann::json;

struct BodyCase {
    const char* name;
    ModelSelection selection;
    bool fast;
    std::optional<CustomModel> custom;
    std::string expected;
};

TEST(TextModelBodies, each_provider_writes_its_golden_body) {
    const std::string chat = R"("messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}])";
    const std::string openai_head =
        R"({"input":[{"content":"Return only JSON matching the instructed schema.","role":"developer"},{"content":"U","role":"user"}],"instructions":"S","max_output_tokens":16000,)";
    const std::string gemini_head = R"({"contents":[{"parts":[{"text":"U"}],"role":"user"}],"generationConfig":{"candidateCount":1,"maxOutputTokens":16000,"responseMimeType":"application/json")";
    const std::string gemini_tail = R"(},"systemInstruction":{"parts":[{"text":"S"}]}})";
    CustomModel custom_gemini{ProviderId::gemini, "gemini-2.5-pro", Reasoning::off, Reasoning::high, {}, {}};
    CustomModel custom_router{ProviderId::openrouter, "acme/m", Reasoning::low, Reasoning::provider_default, {}, {"a", "b"}};
    CustomModel only_router{ProviderId::openrouter, "acme/n", Reasoning::minimal, Reasoning::minimal, {"x/y"}, {}};
    const BodyCase cases[] = {
        {"openai default level", {ProviderId::openai, "gpt-4.1-mini"}, true, std::nullopt,
         openai_head + R"("model":"gpt-4.1-mini","store":false,"text":{"format":{"type":"json_object"}}})"},
        {"openai luna fast", {ProviderId::openai, "gpt-5.6-luna"}, true, std::nullopt,
         openai_head + R"("model":"gpt-5.6-luna","reasoning":{"effort":"none"},"store":false,"text":{"format":{"type":"json_object"}}})"},
        {"openai luna balanced", {ProviderId::openai, "gpt-5.6-luna"}, false, std::nullopt,
         openai_head + R"("model":"gpt-5.6-luna","reasoning":{"effort":"medium"},"store":false,"text":{"format":{"type":"json_object"}}})"},
        {"grok 4.3 fast", {ProviderId::grok, "grok-4.3"}, true, std::nullopt,
         R"({"max_tokens":16000,)" + chat + R"(,"model":"grok-4.3","reasoning_effort":"none","response_format":{"type":"json_object"},"temperature":0})"},
        {"grok 4.6 fast", {ProviderId::grok, "grok-4.6"}, true, std::nullopt,
         R"({"max_tokens":16000,)" + chat + R"(,"model":"grok-4.6","reasoning_effort":"low","response_format":{"type":"json_object"},"temperature":0})"},
        {"openrouter suggestion", {ProviderId::openrouter, "x-ai/grok-4.3"}, false, std::nullopt,
         "{" + chat + R"(,"model":"x-ai/grok-4.3","provider":{"require_parameters":true,"sort":"latency"},"reasoning":{"effort":"medium"},"response_format":{"type":"json_object"}})"},
        {"openrouter custom ignoring hosts", {ProviderId::openrouter, "acme/m"}, false, custom_router,
         "{" + chat + R"(,"model":"acme/m","provider":{"ignore":["a","b"],"require_parameters":true,"sort":"latency"},"response_format":{"type":"json_object"}})"},
        {"openrouter custom with only hosts", {ProviderId::openrouter, "acme/n"}, true, only_router,
         "{" + chat + R"(,"model":"acme/n","provider":{"only":["x/y"],"require_parameters":true,"sort":"latency"},"reasoning":{"effort":"minimal"},"response_format":{"type":"json_object"}})"},
        {"gemini balanced", {ProviderId::gemini, "gemini-3.8-flash"}, false, std::nullopt,
         gemini_head + R"(,"thinkingConfig":{"thinkingLevel":"MEDIUM"})" + gemini_tail},
        {"gemini fast", {ProviderId::gemini, "gemini-3.8-flash"}, true, std::nullopt,
         gemini_head + R"(,"thinkingConfig":{"thinkingLevel":"LOW"})" + gemini_tail},
        {"gemini custom off when fast", {ProviderId::gemini, "gemini-2.5-pro"}, true, custom_gemini,
         gemini_head + R"(,"thinkingConfig":{"thinkingBudget":0})" + gemini_tail},
        {"gemini custom high when balanced", {ProviderId::gemini, "gemini-2.5-pro"}, false, custom_gemini,
         gemini_head + R"(,"thinkingConfig":{"thinkingLevel":"HIGH"})" + gemini_tail},
    };
    for (const auto& c : cases) {
        const Reasoning level = reasoning_level(c.selection, c.fast, c.custom);
        const json body = request_body(c.selection.provider, c.selection.model, "S", "U", level, c.custom);
        EXPECT_EQ(body.dump(), c.expected) << c.name;
    }
}

TEST(TextModelBodies, custom_levels_win_over_the_provider_table) {
    // A custom openai model named like a built-in one would still use its own levels.
    CustomModel custom{ProviderId::openai, "gpt-5.6-luna", Reasoning::high, Reasoning::provider_default, {}, {}};
    EXPECT_EQ(reasoning_level({ProviderId::openai, "gpt-5.6-luna"}, true, custom), Reasoning::high);
    EXPECT_EQ(reasoning_level({ProviderId::openai, "gpt-5.6-luna"}, false, custom), Reasoning::provider_default);
    EXPECT_EQ(reasoning_level({ProviderId::openrouter, "z/z"}, true, std::nullopt), Reasoning::off);
}

TEST(TextModelBodies, paths_and_credential_headers) {
    EXPECT_EQ(request_path(ProviderId::openai, "m"), "/responses");
    EXPECT_EQ(request_path(ProviderId::gemini, "gemini-3.8-flash"), "/models/gemini-3.8-flash:generateContent");
    EXPECT_EQ(request_path(ProviderId::grok, "m"), "/chat/completions");
    EXPECT_EQ(prewarm_path(ProviderId::openrouter, "a/b"), "/key");
    EXPECT_EQ(prewarm_path(ProviderId::grok, "grok-4.6"), "/models/grok-4.6");
    EXPECT_EQ(credential_header(ProviderId::gemini), "x-goog-api-key");
    EXPECT_EQ(credential_header(ProviderId::openrouter), "authorization");
}

TEST(TextModelStatus, statuses_map_to_their_errors) {
    const std::string custom_sentence =
        "The provider rejected this custom model or its reasoning setting. Check the model ID, or set its reasoning to "
        "Provider default in Modes \xE2\x86\x92 Manage custom models. The original transcript is available.";
    struct Case {
        long status;
        bool custom;
        ErrorCode code;
        bool retryable;
        std::string message;
    };
    const Case cases[] = {
        {400, true, ErrorCode::unsupported_capability, false, custom_sentence},
        {404, true, ErrorCode::unsupported_capability, false, custom_sentence},
        {422, true, ErrorCode::unsupported_capability, false, custom_sentence},
        {404, false, ErrorCode::unsupported_capability, false, "Cleanup provider rejected the selected model or request."},
        {401, false, ErrorCode::authentication_failed, false, "Cleanup provider rejected the server credential."},
        {403, true, ErrorCode::authentication_failed, false, "Cleanup provider rejected the server credential."},
        {408, false, ErrorCode::provider_timeout, true, "Cleanup provider timed out; retry cleanup."},
        {504, false, ErrorCode::provider_timeout, true, "Cleanup provider timed out; retry cleanup."},
        {429, false, ErrorCode::rate_limited, true, "Cleanup provider rate limit reached; retry later."},
        {503, false, ErrorCode::provider_failed, true, "Cleanup provider request failed; the original transcript remains available."},
        {502, false, ErrorCode::provider_failed, true, "Cleanup provider request failed; the original transcript remains available."},
        {302, false, ErrorCode::provider_failed, true, "Cleanup provider request failed; the original transcript remains available."},
    };
    for (const auto& c : cases) {
        const auto error = status_error(c.status, c.custom);
        EXPECT_EQ(error.code, c.code) << c.status;
        EXPECT_EQ(error.retryable, c.retryable) << c.status;
        EXPECT_EQ(error.message, c.message) << c.status;
        EXPECT_FALSE(error.retry_after_ms) << c.status;
    }
}

TEST(TextModelStatus, retry_after_values_give_their_waits) {
    const std::uint64_t now_ms = 1'767'225'600'000;  // Thu, 01 Jan 2026 00:00:00 GMT
    struct Case {
        std::optional<std::string> header;
        std::uint64_t seconds;
    };
    const Case cases[] = {
        {"120", 120},
        {"+30", 30},
        {"0", 0},  // record_wait makes it one second
        {"abc", 5},
        {std::nullopt, 5},
        {"12\x01", 5},
        {"Thu, 01 Jan 2026 01:00:00 GMT", 3600},
        {"Wed, 31 Dec 2025 23:00:00 GMT", 0},
        {"1234567890123456789012345", 86'400},  // 25 digits saturate instead of overflowing
        {"18446744073709551616", 86'400},
        {"100000", 86'400},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.header, now_ms), c.seconds) << c.header.value_or("(none)");
}

TEST(TextModelStatus, error_members_map_by_their_code) {
    struct Case {
        const char* error;
        ErrorCode code;
        bool rate_limited;
    };
    const Case cases[] = {
        {R"({"code":429})", ErrorCode::rate_limited, true},
        {R"({"code":401})", ErrorCode::authentication_failed, false},
        {R"({"code":403,"message":"x"})", ErrorCode::authentication_failed, false},
        {R"({"code":408})", ErrorCode::provider_timeout, false},
        {R"({"code":504})", ErrorCode::provider_timeout, false},
        {R"({"code":500})", ErrorCode::provider_failed, false},
        {R"({"code":-429})", ErrorCode::provider_failed, false},
        {R"({"code":429.5})", ErrorCode::provider_failed, false},
        {R"({"code":"rate_limit"})", ErrorCode::provider_failed, false},
        {R"({"message":"no code"})", ErrorCode::provider_failed, false},
        {R"("text")", ErrorCode::provider_failed, false},
    };
    for (const auto& c : cases) {
        bool rate_limited = false;
        const auto error = reply_error(json::parse(c.error), rate_limited);
        EXPECT_EQ(error.code, c.code) << c.error;
        EXPECT_EQ(rate_limited, c.rate_limited) << c.error;
        EXPECT_TRUE(error.retryable) << c.error;
        EXPECT_EQ(error.message, "The text provider could not finish; the original is retained.") << c.error;
    }
}

TEST(TextModelReplies, answers_are_extracted_or_refused) {
    struct Case {
        ProviderId provider;
        const char* reply;
        std::optional<std::string> answer;  // none: the malformed-output error
    };
    const Case cases[] = {
        {ProviderId::openai,
         R"({"status":"completed","output":[{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]}]})",
         "ab"},
        {ProviderId::openai, R"({"status":"incomplete","output":[{"type":"message","content":[{"type":"output_text","text":"a"}]}]})",
         std::nullopt},
        {ProviderId::openai, R"({"status":"completed","output":[{"type":"message","content":[{"type":"refusal","refusal":"no"}]}]})",
         std::nullopt},
        {ProviderId::openai, R"({"status":"completed","output":[{"type":"web_search_call"}]})", std::nullopt},
        {ProviderId::openai, R"({"status":"completed","output":[{"type":"reasoning"}]})", std::nullopt},
        {ProviderId::openai, R"({"status":"completed","output":{}})", std::nullopt},
        {ProviderId::grok, R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}]})", "x"},
        {ProviderId::grok, R"({"choices":[{"finish_reason":"length","message":{"content":"x"}}]})", std::nullopt},
        {ProviderId::grok,
         R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}},{"finish_reason":"stop","message":{"content":"y"}}]})",
         std::nullopt},
        {ProviderId::grok, R"({"choices":[{"finish_reason":"stop","message":{"content":null}}]})", std::nullopt},
        {ProviderId::grok, R"({"choices":[{"finish_reason":"stop","message":{"content":"```json\n{}\n```"}}]})",
         "```json\n{}\n```"},
        {ProviderId::openrouter, R"({"choices":[{"finish_reason":"stop","message":{"content":"```json\n{\"spans\":[]}\n```"}}]})",
         R"({"spans":[]})"},
        {ProviderId::openrouter, R"({"choices":[]})", std::nullopt},
        {ProviderId::gemini,
         R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"thought":true,"text":"x"},{"text":"y"}]}}]})", "y"},
        {ProviderId::gemini, R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"thought":true,"text":"x"}]}}]})",
         std::nullopt},
        {ProviderId::gemini, R"({"promptFeedback":{"blockReason":null},"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"y"}]}}]})",
         std::nullopt},
        {ProviderId::gemini, R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":"y"}]}}]})", std::nullopt},
        {ProviderId::gemini, R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":7}]}}]})", std::nullopt},
        {ProviderId::gemini, R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = parse_reply(c.provider, json::parse(c.reply));
        if (c.answer) {
            ASSERT_TRUE(answer) << c.reply;
            EXPECT_EQ(*answer, *c.answer) << c.reply;
        } else {
            ASSERT_FALSE(answer) << c.reply;
            EXPECT_EQ(answer.error().code, ErrorCode::invalid_provider_response) << c.reply;
            EXPECT_EQ(answer.error().message, malformed_message) << c.reply;
            EXPECT_TRUE(answer.error().retryable) << c.reply;
        }
    }
}

TEST(TextModelReplies, code_fences_are_stripped) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    const Case cases[] = {
        {"```json\n{\"spans\":[]}\n```", "{\"spans\":[]}"},
        {"  ```json {\"a\":1} ```  ", "{\"a\":1}"},
        {"```json```", ""},
        {"``` ```", ""},
        {"```\nplain\n```", "plain"},
        {"```json {}", "```json {}"},
        {"```json``", "```json``"},
        {" {\"a\":1} ", " {\"a\":1} "},
        {"`````", "`````"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_code_fence(c.text), c.stripped) << c.text;
}

TEST(TextModelKeys, header_values_and_keys) {
    EXPECT_EQ(auth_header_value(ProviderId::openai, std::string("  sk-1  ")), "Bearer sk-1");
    EXPECT_EQ(auth_header_value(ProviderId::gemini, std::string("g-1\n")), "g-1");
    EXPECT_FALSE(auth_header_value(ProviderId::grok, std::string("   ")));
    EXPECT_FALSE(auth_header_value(ProviderId::grok, std::string("a\tb")));
    EXPECT_FALSE(auth_header_value(ProviderId::grok, std::string("cl\xC3\xA9")));
    EXPECT_FALSE(auth_header_value(ProviderId::openrouter, std::nullopt));
    EXPECT_FALSE(auth_header_value(ProviderId::local, std::string("k")));

    const auto key = CleanupProvider::model_key({ProviderId::openai, "gpt-4.1-mini"}, "Bearer sk-1");
    ASSERT_TRUE(key);
    const std::string head = R"({"provider":"openai","model":"gpt-4.1-mini"}:)";
    ASSERT_EQ(key->size(), head.size() + 64);
    EXPECT_EQ(key->substr(0, head.size()), head);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef", head.size()), std::string::npos);
    EXPECT_NE(*key, *CleanupProvider::model_key({ProviderId::openai, "gpt-4.1-mini"}, "Bearer sk-2"));

    EXPECT_EQ(latency_key({ProviderId::openai, "gpt-4.1-mini"}, false), R"([{"provider":"openai","model":"gpt-4.1-mini"},false])");
    EXPECT_EQ(latency_key({ProviderId::gemini, "gemini-3.8-flash"}, true), R"([{"provider":"gemini","model":"gemini-3.8-flash"},true])");
}

}  // namespace
