// Requests of mode processing: the texts a model receives, the road a transcript takes and the cut
// of a long transcript into chunks.
#include "cleanup/modes/processing.h"
#include "span_support.h"
#include "cleanup/modes/split.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace cleanup::modes;
using processing::ModelRequest;
using processing::Span;
using processing::Spans;

using span_test::kept;
using span_test::spoken;

std::size_t count_of(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

TEST(FormattingPreferences, FixedTextsHaveTheirSizes) {
    EXPECT_EQ(processing::span_rule_text.size(), 584u);
    EXPECT_EQ(processing::span_rule_text.back(), ' ');
    EXPECT_EQ(processing::recognition_rule_text.size(), 442u);
    EXPECT_EQ(processing::span_reply_text.size(), 98u);
    EXPECT_EQ(processing::preferences_heading.size(), 25u);
    EXPECT_EQ(processing::command_rule_text.size(), 281u);
}

TEST(FormattingPreferences, AllOffIsTheKeepingSentencesThenTheClosingParagraph) {
    Formatting off{Rewrite::light, Layout::automatic, false, false, false, false};
    const std::string text = processing::formatting_preferences(off);
    const std::string expected_lines =
        "Keep the original wording wherever possible; make only light grammatical and punctuation corrections.\n"
        "Use paragraph breaks between distinct ideas, not at every pause or sentence.\n"
        "Keep enumerations inline; do not create bullet or numbered lists.\n"
        "Preserve fillers, repetitions and false starts.\n"
        "Preserve spoken corrections as spoken; do not remove earlier alternatives.\n"
        "Do not convert spoken punctuation or layout commands; preserve their words. Still punctuate sentences "
        "naturally.\n"
        "Do not use em dashes (\u2014) or en dashes (\u2013) to join words or clauses; use a comma, period, colon or "
        "parentheses instead. Keep hyphens inside words, names, numbers and identifiers (e-mail, CRM-236).";
    ASSERT_EQ(text.substr(0, expected_lines.size()), expected_lines);
    const std::string closing = text.substr(expected_lines.size());
    EXPECT_EQ(closing.size(), 519u);
    EXPECT_EQ(closing.front(), '\n');
    EXPECT_EQ(count_of(closing, '\n'), 1u);  // its \n pairs are two characters each
    EXPECT_NE(closing.find("'Buy these items:\\n- Apples\\n- Milk\\n- Bread'; "), std::string::npos);
    EXPECT_NE(closing.find("'\u05d4\u05d5\u05d0 \u05d0\u05de\u05e8: \"\u05d0\u05e0\u05d9 \u05de\u05d2\u05d9\u05e2\"'"),
              std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(count_of(text, '\n'), 7u);
}

TEST(FormattingPreferences, EachSettingPicksItsLine) {
    struct Case {
        Formatting formatting;
        std::vector<std::string_view> present;
        std::vector<std::string_view> absent;
    };
    const std::vector<Case> cases = {
        {{Rewrite::polished, Layout::single_line, true, true, true, true},
         {"Polish grammar and flow", "Keep editable output on one line.", "Keep enumerations inline",
          "Remove nonmeaningful fillers", "Resolve explicit self-corrections", "Interpret clear spoken formatting cues"},
         {"format the enumeration as a vertical list", "Use paragraph breaks"}},
        {{Rewrite::concise, Layout::automatic, true, false, true, false},
         {"Rewrite as concise finished prose.", "format the enumeration as a vertical list",
          "Preserve fillers, repetitions", "Do not convert spoken punctuation"},
         {"Keep enumerations inline"}},
    };
    for (const auto& c : cases) {
        const std::string text = processing::formatting_preferences(c.formatting);
        for (auto p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p;
        for (auto a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a;
        EXPECT_EQ(count_of(text, '\n'), 7u);
    }
}

TEST(RequestTexts, SpanUserTextSortsMembersAndLeavesOutAnEmptyGlossary) {
    ContextSnapshot context{"Editor", "", "copied \"x\""};
    EXPECT_EQ(processing::span_user_text(context, {}, {" hello ", "w\u00f6rld\n"}),
              "{\"Application Context\":\"Editor\",\"Clipboard Context\":\"copied \\\"x\\\"\",\"Selected Text\":\"\","
              "\"editable_spans\":[\" hello \",\"w\u00f6rld\\n\"]}");
    Glossary glossary{{"Kubernetes", "Sorvane"}, {{"cube", "Kubernetes", std::nullopt}, {"sir vein", "Sorvane", "app"}}};
    EXPECT_EQ(processing::span_user_text({}, glossary, {"a"}),
              "{\"Application Context\":\"\",\"Clipboard Context\":\"\",\"Glossary\":[\"Kubernetes\",\"Sorvane\"],"
              "\"Known Mishearings\":[{\"heard\":\"cube\",\"meant\":\"Kubernetes\"},{\"heard\":\"sir vein\",\"meant\":"
              "\"Sorvane\",\"when\":\"app\"}],\"Selected Text\":\"\",\"editable_spans\":[\"a\"]}");
    Glossary terms_only{{"Term"}, {}};
    const std::string user = processing::span_user_text({}, terms_only, {"a"});
    EXPECT_NE(user.find("\"Glossary\""), std::string::npos);
    EXPECT_EQ(user.find("Known Mishearings"), std::string::npos);
}

TEST(RequestTexts, SystemTextsAreTheirPiecesInOrder) {
    ModeProfile profile;
    profile.instructions = "Be brief.";
    EXPECT_EQ(processing::command_system_text(profile),
              std::string(processing::command_rule_text) + "\nMode instructions:\nBe brief.\nReturn a JSON object with "
                                                            "exactly one string field named text.");
    EXPECT_EQ(processing::span_system_text(profile),
              std::string(processing::span_rule_text) + std::string(processing::recognition_rule_text) +
                  " Return a JSON object with exactly one field named spans: an array of strings.\nMode "
                  "instructions:\nBe brief.\nFormatting preferences:\n" +
                  processing::formatting_preferences(profile.formatting));
    EXPECT_EQ(processing::command_user_text({"App", "sel", ""}, "make it \\ bold"),
              "{\"Application Context\":\"App\",\"Clipboard Context\":\"\",\"Selected Text\":\"sel\",\"User "
              "Message\":\"make it \\\\ bold\"}");
}

TEST(EditableSpans, NeedALetterOrDigitAndNoProtection) {
    EXPECT_TRUE(processing::is_editable(spoken(" 42 ")));
    EXPECT_TRUE(processing::is_editable(spoken("\u05e9\u05dc\u05d5\u05dd")));
    EXPECT_TRUE(processing::is_editable(spoken("\u00bd")));  // No
    EXPECT_FALSE(processing::is_editable(spoken(" -- , ")));
    EXPECT_FALSE(processing::is_editable(kept("snippet text")));
    EXPECT_EQ(processing::editable_spans({spoken("a"), kept("b"), spoken("..."), spoken("c")}),
              (std::vector<std::string>{"a", "c"}));
}

std::string words(std::size_t n, std::string_view word = "w") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += word;
    }
    return out;
}

std::vector<std::vector<std::string>> texts_of(const std::vector<Spans>& chunks) {
    std::vector<std::vector<std::string>> out;
    for (const auto& chunk : chunks) {
        std::vector<std::string> texts;
        for (const auto& span : chunk) texts.push_back((span.is_protected ? "P:" : "") + span.text);
        out.push_back(texts);
    }
    return out;
}

TEST(SplitSpans, CutsAtSentenceEndsAfterSixtyWords) {
    struct Case {
        const char* name;
        Spans spans;
        std::vector<std::vector<std::string>> chunks;
    };
    const std::string w59 = words(59);
    const std::string w60 = words(60);
    const std::vector<Case> cases = {
        {"sixty words stay whole", {spoken(w60)}, {{w60}}},
        {"sixty-one words in one sentence", {spoken(words(61))}, {{words(61)}}},
        {"a sentence end after sixty", {spoken(w60 + ". last")}, {{w60 + ". "}, {"last"}}},
        {"a full stop between digits ends nothing",
         {spoken(w59 + " 1.5 more")},
         {{w59 + " 1.5 more"}}},
        {"?! ends after the exclamation mark", {spoken(w60 + "?! x")}, {{w60 + "?! "}, {"x"}}},
        {"a line feed before a letter", {spoken(w60 + "\nx")}, {{w60 + "\n"}, {"x"}}},
        {"line feeds followed by spaces", {spoken(w60 + "\n\n  x")}, {{w60 + "\n\n  "}, {"x"}}},
        {"an ellipsis ends a sentence", {spoken(w60 + "\u2026 x")}, {{w60 + "\u2026 "}, {"x"}}},
        {"a protected span after the cut heads the next chunk",
         {spoken(w60 + ". "), kept("SNIP"), spoken("tail words.")},
         {{w60 + ". "}, {"P:SNIP", "tail words."}}},
        {"sentences around a protected span join back",
         {spoken("a b. c. "), kept("SNIP"), spoken(" d. " + w60)},
         {{"a b. c. ", "P:SNIP", " d. " + w60}}},
        {"a tail closes a chunk", {spoken(w60), kept("P"), spoken(" one more")}, {{w60}, {"P:P", " one more"}}},
        {"empty and blank spoken spans add no words",
         {spoken(w60 + ". "), spoken(""), spoken("   "), spoken("x")},
         {{w60 + ". "}, {"   x"}}},
    };
    for (const auto& c : cases) {
        const auto chunks = split::split_spans(c.spans);
        EXPECT_EQ(texts_of(chunks), c.chunks) << c.name;
        std::string joined, source;
        for (const auto& chunk : chunks) joined += processing::render(chunk);
        source = processing::render(c.spans);
        EXPECT_EQ(joined, source) << c.name;
        for (const auto& chunk : chunks) {
            for (std::size_t i = 1; i < chunk.size(); ++i) {
                EXPECT_FALSE(!chunk[i].is_protected && !chunk[i - 1].is_protected) << c.name;
            }
        }
    }
}

TEST(SplitSpans, ALongTranscriptMakesManyChunks) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += words(30) + ". ";
    const auto chunks = split::split_spans({spoken(text)});
    ASSERT_EQ(chunks.size(), 5u);
    for (const auto& chunk : chunks) EXPECT_EQ(split::word_count(processing::render(chunk)), 60u);
}

// A model run that records the request it was given and answers what the test scripts.
struct Recorder {
    std::vector<ModelRequest> requests;
    std::vector<std::vector<Spans>> chunked;
    std::string reply = "{\"spans\":[\"Hello there.\"]}";

    processing::Pipeline pipeline() {
        processing::Pipeline p;
        p.run_models = [this](ModelRequest request, diagnostics::Handle) -> rt::Task<api::Result<std::string>> {
            requests.push_back(request);
            co_return request.check(reply, nullptr);
        };
        p.polish_chunks = [this](std::vector<Spans> chunks, diagnostics::Handle) -> rt::Task<api::Result<std::string>> {
            chunked.push_back(chunks);
            co_return std::string("chunked");
        };
        return p;
    }
};

using span_test::model;

ProcessingAttempt attempt_of(ModeKind kind, std::string raw) {
    ProcessingAttempt attempt;
    attempt.profile.kind = kind;
    attempt.profile.instructions = "Tidy.";
    attempt.profile.text_model = model("primary");
    attempt.raw_text = std::move(raw);
    return attempt;
}

api::Result<std::string> build(Recorder& recorder, const ProcessingAttempt& attempt,
                               const vocabulary::Vocabulary& vocabulary = {}) {
    rt::Runtime runtime(1);
    return rt::block_on(runtime, processing::build_request(recorder.pipeline(), attempt, vocabulary, nullptr));
}

vocabulary::Vocabulary invalid_vocabulary() {
    vocabulary::Vocabulary vocabulary;
    vocabulary.hints = {"   "};
    return vocabulary;
}

TEST(BuildRequest, BlankTranscriptsAnswerEmptyForEveryKindWithoutVocabulary) {
    for (ModeKind kind : {ModeKind::regular, ModeKind::super, ModeKind::command}) {
        Recorder recorder;
        auto answer = build(recorder, attempt_of(kind, " \n\t\u3000"), invalid_vocabulary());
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "");
        EXPECT_TRUE(recorder.requests.empty());
    }
}

TEST(BuildRequest, RefusalsComeInOrderBeforeAnyModel) {
    struct Case {
        const char* name;
        ModeKind kind;
        std::size_t bytes;
        bool models;
        bool bad_vocabulary;
        std::optional<api::ErrorCode> error;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"regular takes any size", ModeKind::regular, 200'000, false, false, std::nullopt, ""},
        {"vocabulary first", ModeKind::super, 200'000, false, true, api::ErrorCode::invalid_request,
         "Use nonblank entries without NUL characters, at most 200 per category, 8192 UTF-8 bytes per value and 256 "
         "KiB total."},
        {"super over the limit", ModeKind::super, 100'001, false, false, api::ErrorCode::invalid_request,
         processing::too_long_message},
        {"command over the limit", ModeKind::command, 100'001, true, false, api::ErrorCode::invalid_request,
         processing::too_long_message},
        {"super without models", ModeKind::super, 100'000, false, false, api::ErrorCode::provider_unavailable,
         processing::no_model_message},
        {"command without models", ModeKind::command, 10, false, false, api::ErrorCode::provider_unavailable,
         processing::no_model_message},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        auto attempt = attempt_of(c.kind, std::string(c.bytes, 'a'));
        if (!c.models) attempt.profile.text_model.reset();
        auto answer = build(recorder, attempt, c.bad_vocabulary ? invalid_vocabulary() : vocabulary::Vocabulary{});
        if (!c.error) {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->size(), c.bytes) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().code, *c.error) << c.name;
            EXPECT_EQ(answer.error().message, c.message) << c.name;
            EXPECT_FALSE(answer.error().retryable) << c.name;
        }
        EXPECT_TRUE(recorder.requests.empty()) << c.name;
    }
}

TEST(BuildRequest, SuperSendsOneSpanRequestWithTheFallbackWhenAlone) {
    Recorder recorder;
    auto attempt = attempt_of(ModeKind::super, " hello there ");
    attempt.profile.text_model.reset();
    attempt.profile.fallback_model = model("fallback");
    attempt.request.context = {"App", "", ""};
    auto answer = build(recorder, attempt);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, " Hello there. ");
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].selection, model("fallback"));
    EXPECT_EQ(recorder.requests[0].system, processing::span_system_text(attempt.profile));
    EXPECT_EQ(recorder.requests[0].user,
              "{\"Application Context\":\"App\",\"Clipboard Context\":\"\",\"Selected Text\":\"\","
              "\"editable_spans\":[\" hello there \"]}");
}

TEST(BuildRequest, SuperWithoutLettersAnswersTheTranscript) {
    Recorder recorder;
    auto answer = build(recorder, attempt_of(ModeKind::super, " -- ?! "));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, " -- ?! ");
    EXPECT_TRUE(recorder.requests.empty());
    EXPECT_TRUE(recorder.chunked.empty());
}

TEST(BuildRequest, LongSuperTranscriptsGoToTheChunkedPolishing) {
    Recorder recorder;
    auto answer = build(recorder, attempt_of(ModeKind::super, words(60) + ". " + words(5)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "chunked");
    ASSERT_EQ(recorder.chunked.size(), 1u);
    EXPECT_EQ(recorder.chunked[0].size(), 2u);
    EXPECT_TRUE(recorder.requests.empty());
}

TEST(BuildRequest, CommandSendsTheEditingRequestAndChecksItsText) {
    Recorder recorder;
    recorder.reply = "[\"Done text\"]";
    auto attempt = attempt_of(ModeKind::command, "make it shorter");
    attempt.request.context = {"Mail", "A long sentence.", ""};
    attempt.glossary.terms = {"Ignored"};
    auto answer = build(recorder, attempt);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "Done text");
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].system, processing::command_system_text(attempt.profile));
    EXPECT_EQ(recorder.requests[0].user,
              "{\"Application Context\":\"Mail\",\"Clipboard Context\":\"\",\"Selected Text\":\"A long sentence.\","
              "\"User Message\":\"make it shorter\"}");
    EXPECT_EQ(recorder.requests[0].system.find("Glossary term"), std::string::npos);

    recorder.reply = "\"bare\"";
    auto refused = build(recorder, attempt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, api::ErrorCode::invalid_provider_response);
}

// The dictionary applies before any road: corrections and snippets are in every kind's text, and
// a Super request shows the model only the transcript's own words around them.
TEST(BuildRequest, EveryKindWorksOnTheTranscriptAfterTheVocabularyPass) {
    vocabulary::Vocabulary vocabulary;
    vocabulary.corrections = {{"jon", "Jonathan"}, {"cast bone", "Kasbon"}};
    vocabulary.snippets = {{"my signature", "Best regards,\nDana"}};
    const std::string dictated = "please email jon about the cast bone release";
    struct Case {
        ModeKind kind;
        std::string raw;
        std::string reply;
        std::string answer;
        std::optional<std::string> user;  // what the one request sends; none: no request
    };
    const Case cases[] = {
        {ModeKind::regular, dictated, "", "please email Jonathan about the Kasbon release", std::nullopt},
        {ModeKind::super, dictated, R"({"spans":["Please email"," about the"," release."]})",
         "Please email Jonathan about the Kasbon release.",
         R"({"Application Context":"","Clipboard Context":"","Selected Text":"",)"
         R"("editable_spans":["please email "," about the "," release"]})"},
        {ModeKind::command, dictated, R"({"text":"Done."})", "Done.",
         R"({"Application Context":"","Clipboard Context":"","Selected Text":"",)"
         R"("User Message":"please email Jonathan about the Kasbon release"})"},
        {ModeKind::super, "My signature.", "", "Best regards,\nDana", std::nullopt},
        {ModeKind::regular, "my signature", "", "Best regards,\nDana", std::nullopt},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        recorder.reply = c.reply;
        auto answer = build(recorder, attempt_of(c.kind, c.raw), vocabulary);
        ASSERT_TRUE(answer) << c.raw << ": " << answer.error().message;
        EXPECT_EQ(*answer, c.answer) << c.raw;
        if (c.user) {
            ASSERT_EQ(recorder.requests.size(), 1u) << c.raw;
            EXPECT_EQ(recorder.requests[0].user, *c.user) << c.raw;
        } else {
            EXPECT_TRUE(recorder.requests.empty()) << c.raw;
        }
    }
}

TEST(SendSpans, NothingEditableJoinsTheSpansWithoutAModel) {
    Recorder recorder;
    auto attempt = attempt_of(ModeKind::super, "x");
    rt::Runtime runtime(1);
    auto answer = rt::block_on(runtime, processing::send_spans(recorder.pipeline(), {kept("SNIP"), spoken(" -- ")},
                                                               attempt, model("m"), nullptr));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "SNIP -- ");
    EXPECT_TRUE(recorder.requests.empty());
}

}  // namespace

namespace {

TEST(ModelOrder, FallbackWaitsLearnFromThePrimary) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> samples;
        std::optional<std::uint64_t> fallback_after_ms;
        std::int64_t wait_ms;
    };
    const std::vector<Case> cases = {
        {"no samples", {}, std::nullopt, 3000},
        {"two samples", {100, 100}, std::nullopt, 3000},
        {"the configured least wins", {400, 500, 600}, std::nullopt, 1500},
        {"capped", {9000, 9000, 9000}, std::nullopt, 15000},
        {"twice the median", {2000, 1000, 3000, 2000}, 250, 4000},
        {"even count rounds down to even", {1, 2, 1001, 1002}, 10, 1002},
        {"configured above the learned wait", {100, 100, 100}, 5000, 5000},
    };
    for (const auto& c : cases) {
        cleanup::provider::LatencyTable table;
        ModeProfile profile;
        profile.text_model = ModelSelection{providers::ProviderId::openai, "p"};
        profile.fallback_model = ModelSelection{providers::ProviderId::gemini, "f"};
        profile.fallback_after_ms = c.fallback_after_ms;
        for (auto s : c.samples) processing::record_latency(table, *profile.text_model, profile.fast_processing, s);
        auto plan = processing::model_order(profile, table);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->selection, *profile.fallback_model) << c.name;
        EXPECT_EQ(plan->wait.count(), c.wait_ms) << c.name;
    }
}

TEST(ModelOrder, NeedsBothModelsAndKeysBySpeed) {
    cleanup::provider::LatencyTable table;
    ModeProfile profile;
    profile.fallback_model = ModelSelection{providers::ProviderId::gemini, "f"};
    EXPECT_FALSE(processing::model_order(profile, table));
    profile.text_model = ModelSelection{providers::ProviderId::openai, "p"};
    profile.fast_processing = true;
    for (int i = 0; i < 3; ++i) processing::record_latency(table, *profile.text_model, false, 4000);
    EXPECT_EQ(processing::model_order(profile, table)->wait.count(), 3000);  // other speed's samples
    for (int i = 0; i < 25; ++i) processing::record_latency(table, *profile.text_model, true, i < 5 ? 9000 : 1000);
    EXPECT_EQ(table.samples[cleanup::provider::latency_key(*profile.text_model, true)].size(), 20u);
    EXPECT_EQ(processing::model_order(profile, table)->wait.count(), 2000);  // the five slow ones dropped
}

TEST(ChunkDeadline, Table) {
    struct Case {
        std::optional<std::uint64_t> polish_timeout_ms, fallback_after_ms;
        bool fallback;
        std::int64_t deadline_ms;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, 2975}, {std::nullopt, std::nullopt, true, 3475},
        {1000, 2500, true, 4475},                  {30000, std::nullopt, false, 4975},
        {10, std::nullopt, false, 0},              {60000, 100, true, 4975},
    };
    for (const auto& c : cases) {
        ModeProfile profile;
        profile.polish_timeout_ms = c.polish_timeout_ms;
        profile.fallback_after_ms = c.fallback_after_ms;
        if (c.fallback) profile.fallback_model = ModelSelection{providers::ProviderId::gemini, "f"};
        EXPECT_EQ(split::chunk_deadline(profile).count(), c.deadline_ms);
    }
}

}  // namespace
