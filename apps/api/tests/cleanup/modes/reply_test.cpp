// Replies of span requests merged over their spans, and the notes they leave in a run's record.
#include "cleanup/modes/diagnostics.h"
#include "cleanup/modes/processing.h"
#include "cleanup/text.h"
#include "span_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace cleanup::modes;
using processing::Span;
using processing::Spans;

using span_test::kept;
using span_test::spoken;

std::size_t sent_of(const Spans& spans) { return processing::editable_spans(spans).size(); }

TEST(MergeReply, RefusalsNoteTheirReason) {
    struct Case {
        const char* name;
        Spans spans;
        std::string reply;
        std::string reason;
        std::string_view message;
    };
    const std::string_view general = diagnostics::rejection_message;
    const std::vector<Case> cases = {
        {"not json", {spoken("hello")}, "hello", "json", general},
        {"an extra member", {spoken("hello")}, R"({"spans":["Hello."],"note":1})", "json", general},
        {"null in the array", {spoken("hello")}, R"({"spans":[null]})", "json", general},
        {"text after the object", {spoken("hello")}, R"({"spans":["Hello."]} x)", "json", general},
        {"three for two", {spoken("one two"), kept("P"), spoken("three four")}, R"({"spans":["a","b","c"]})",
         "span_count", processing::span_count_message},
        {"blank rewrite", {spoken("hello there")}, R"({"spans":["   "]})", "empty_span", general},
        {"NUL in rewrite", {spoken("hello there")}, "{\"spans\":[\"hello\\u0000 there\"]}", "empty_span", general},
        {"over the limit after a protected span",
         {spoken("hello there"), kept(std::string(400'000, 'x'))},
         R"({"spans":["Hello there."]})",
         "too_long",
         general},
    };
    for (const auto& c : cases) {
        auto cell = std::make_shared<diagnostics::Cell>();
        ModeProfile profile;
        auto merged = processing::merge_reply(c.reply, sent_of(c.spans), c.spans, profile, cell);
        ASSERT_FALSE(merged) << c.name;
        EXPECT_EQ(merged.error().code, api::ErrorCode::invalid_provider_response) << c.name;
        EXPECT_TRUE(merged.error().retryable) << c.name;
        EXPECT_FALSE(merged.error().retry_after_ms) << c.name;
        EXPECT_EQ(merged.error().message, c.message) << c.name;
        EXPECT_EQ(cell->copy().rejection, c.reason) << c.name;
    }
}

TEST(MergeReply, RewritesKeepTheSourceEdgesAndSkipUneditableSpans) {
    struct Case {
        const char* name;
        Spans spans;
        std::string reply;
        Layout layout;
        std::string merged;
    };
    const std::vector<Case> cases = {
        {"edges from the source", {spoken(" hello there ")}, R"({"spans":["Hello there."]})", Layout::automatic,
         " Hello there. "},
        {"the array form", {spoken("hello there")}, R"( [["Hello there."]] )", Layout::automatic, "Hello there."},
        {"punctuation spans take no reply string",
         {spoken("hello there"), spoken(" -- "), kept("SNIP"), spoken("see you soon\n")},
         R"({"spans":["Hello there.","See you soon."]})", Layout::automatic, "Hello there. -- SNIPSee you soon.\n"},
        {"single line joins words", {spoken("one two three")}, "{\"spans\":[\"one\\n\\ntwo  three\"]}",
         Layout::single_line, "one two three"},
        {"automatic keeps inner breaks", {spoken("one two three")}, "{\"spans\":[\" one\\n\\ntwo  three \"]}",
         Layout::automatic, "one\n\ntwo  three"},
        {"dashes normalised", {spoken("wait for it then go")}, "{\"spans\":[\"wait for it \u2014 then go\"]}",
         Layout::automatic, "wait for it, then go"},
        {"nothing editable", {kept("SNIP"), spoken(" ... ")}, R"({"spans":[]})", Layout::automatic, "SNIP ... "},
    };
    for (const auto& c : cases) {
        auto cell = std::make_shared<diagnostics::Cell>();
        ModeProfile profile;
        profile.formatting.layout = c.layout;
        auto merged = processing::merge_reply(c.reply, sent_of(c.spans), c.spans, profile, cell);
        ASSERT_TRUE(merged) << c.name << ": " << merged.error().message << " " << cell->copy().rejection.value_or("");
        EXPECT_EQ(*merged, c.merged) << c.name;
        EXPECT_FALSE(cell->copy().rejection) << c.name;
    }
}

TEST(MergeReply, ABlankMergeIsEmpty) {
    auto cell = std::make_shared<diagnostics::Cell>();
    Spans spans{kept("   ")};
    auto merged = processing::merge_reply(R"({"spans":[]})", 0, spans, ModeProfile{}, cell);
    ASSERT_FALSE(merged);
    EXPECT_EQ(cell->copy().rejection, "empty");
}

TEST(MergeReply, UnrelatedTextIsRefusedAsPolish) {
    auto cell = std::make_shared<diagnostics::Cell>();
    Spans spans{spoken("please send the invoice to Dana by Friday, not Monday")};
    auto merged = processing::merge_reply(R"({"spans":["Bananas are yellow."]})", 1, spans, ModeProfile{}, cell);
    ASSERT_FALSE(merged);
    const auto rejection = cell->copy().rejection.value_or("");
    EXPECT_EQ(rejection.rfind("polish:", 0), 0u) << rejection;
    EXPECT_EQ(merged.error().message, processing::polish_refused_message);
}

TEST(NormalizeTypography, Table) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"it\u2019s \u2018x\u2019", "it's 'x'"},
        {"non\u2011breaking", "non-breaking"},
        {"pages 10\u201312", "pages 10-12"},
        {"wait \u2014 now", "wait, now"},
        {"wait. \u2014 now", "wait. now"},
        {"\u2014 item", "- item"},
        {"line\n\u2013item", "line\n- item"},
        {"end \u2014", "end,"},
        {"a \u2014\nb", "a,\nb"},
        {"10 \u2013 12", "10, 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanup::text::normalize_punctuation(c.in), c.out) << c.in;
}

TEST(DiagnosticsNotes, WithoutAScopeNothingChangesAndRejectionStillAnswers) {
    diagnostics::Handle none;
    diagnostics::open_attempt(none, {}, "primary", 0);
    diagnostics::count_original_sentences(none, 3);
    auto error = diagnostics::note_rejection(none, "json");
    EXPECT_EQ(error.code, api::ErrorCode::invalid_provider_response);
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.message, diagnostics::rejection_message);
}

TEST(DiagnosticsNotes, AttemptsOpenAndCloseByRole) {
    auto cell = std::make_shared<diagnostics::Cell>();
    ModelSelection a{providers::ProviderId::openai, "a"}, b{providers::ProviderId::gemini, "b"};
    diagnostics::open_attempt(cell, a, "primary", 0);
    diagnostics::open_attempt(cell, a, "primary", 5);
    diagnostics::note_attempt(cell, "fallback", std::nullopt, Diagnostics{});  // none open: nothing
    EXPECT_FALSE(cell->copy().fallback_attempted);
    diagnostics::open_attempt(cell, b, "fallback", 1500);
    EXPECT_TRUE(cell->copy().fallback_attempted);

    Diagnostics own;
    own.processing_ms = 42;
    own.rejection = "json";
    own.served_by = "worker";
    own.local_capacity_exhausted = true;
    diagnostics::note_attempt(cell, "primary",
                              api::ApiError::make(api::ErrorCode::invalid_provider_response, "x", true), own);
    const Diagnostics record = cell->copy();
    ASSERT_EQ(record.model_attempts.size(), 3u);
    EXPECT_EQ(record.model_attempts[0].state, "failed");
    EXPECT_EQ(record.model_attempts[0].elapsed_ms, 42u);
    EXPECT_EQ(record.model_attempts[0].error, api::ErrorCode::invalid_provider_response);
    EXPECT_EQ(record.model_attempts[0].rejection, "json");
    EXPECT_EQ(record.model_attempts[0].served_by, "worker");
    EXPECT_EQ(record.model_attempts[1].state, "pending");
    EXPECT_EQ(record.model_attempts[2].started_after_ms, 1500u);
    EXPECT_FALSE(diagnostics::all_local_capacity_exhausted(record));
    EXPECT_FALSE(diagnostics::all_local_capacity_exhausted(Diagnostics{}));
}

TEST(DiagnosticsNotes, MergePartAddsTokensAndOrsFlags) {
    Diagnostics run, part;
    run.input_tokens = 5;
    part.output_tokens = 7;
    part.original_sentences = 2;
    part.fallback_used = true;
    part.selected_model = ModelSelection{providers::ProviderId::grok, "g"};
    part.model_attempts.resize(2);
    diagnostics::merge_part(run, part);
    diagnostics::merge_part(run, part);
    EXPECT_EQ(run.input_tokens, 5u);
    EXPECT_EQ(run.output_tokens, 14u);
    EXPECT_FALSE(run.thought_tokens);
    EXPECT_EQ(run.original_sentences, 4u);
    EXPECT_TRUE(run.fallback_used);
    EXPECT_EQ(run.model_attempts.size(), 4u);
    EXPECT_EQ(run.selected_model, part.selected_model);
}

}  // namespace

namespace {

TEST(NoteResponse, TokenCountsOfEveryShape) {
    struct Case {
        const char* name;
        std::string response;
        std::optional<std::uint64_t> input, output, thought;
        std::optional<std::string> served_by;
    };
    const std::string name64(64, 'p'), name65(65, 'p');
    const std::vector<Case> cases = {
        {"gemini first", R"({"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":3,"thoughtsTokenCount":4},"usage":{"input_tokens":30}})",
         12, 3, 4, std::nullopt},
        {"responses", R"({"usage":{"input_tokens":5,"output_tokens":6,"output_tokens_details":{"reasoning_tokens":0}}})",
         5, 6, 0, std::nullopt},
        {"chat completions", R"({"usage":{"prompt_tokens":7,"completion_tokens":8,"completion_tokens_details":{"reasoning_tokens":2}},"provider":"Groq"})",
         7, 8, 2, "Groq"},
        {"a fraction or a string is no count", R"({"usage":{"prompt_tokens":7.0,"completion_tokens":"8"}})",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"an earlier path that is wrong hides a later one", R"({"usageMetadata":{"promptTokenCount":-1},"usage":{"prompt_tokens":9}})",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"provider of 64 bytes", R"({"provider":")" + name64 + R"("})", std::nullopt, std::nullopt, std::nullopt, name64},
        {"provider of 65 bytes", R"({"provider":")" + name65 + R"("})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"provider as a number", R"({"provider":3})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Diagnostics record;
        record.input_tokens = 99;  // a later response without usage clears it
        record.served_by = "earlier";
        diagnostics::note_response_at(record, 17, nlohmann::json::parse(c.response));
        EXPECT_EQ(record.response_complete_ms, 17u) << c.name;
        EXPECT_EQ(record.input_tokens, c.input) << c.name;
        EXPECT_EQ(record.output_tokens, c.output) << c.name;
        EXPECT_EQ(record.thought_tokens, c.thought) << c.name;
        EXPECT_EQ(record.served_by, c.served_by) << c.name;
    }
}

}  // namespace
