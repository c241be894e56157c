// The learned vocabulary: its rules and keys, suggestions from one correction, the routes with
// their statuses, decisions, and adding an accepted term while the dictionary keeps changing.
#include "vocabulary/learning.h"

#include "api_error_json.h"
#include "http/test_client.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "lib/router.h"
#include "vocabulary/records.h"
#include "vocabulary/scope.h"
#include "vocabulary_support.h"

#include <gtest/gtest.h>

namespace vocabulary_test {
namespace {

using http::Method;
using vocabulary::Learning;
using vocabulary::Mishearing;
using vocabulary::MishearingSuggestion;
using vocabulary::Suggestion;
using vocabulary::TermSuggestion;
namespace learning = vocabulary::learning;
namespace storage = vocabulary::storage;

TEST(LearnedVocabulary, every_rule_refuses_with_one_message) {
    auto with = [](std::vector<Mishearing> list) { return Learning{std::move(list), {}}; };
    const std::string at_bound(200, 'x');
    struct Case {
        std::string name;
        Learning learning;
        bool valid;
    };
    std::vector<Case> cases = {
        {"empty", {}, true},
        {"one pair", with({{"knock all", "NaCl", std::nullopt}}), true},
        {"sides differing only in case and spacing", with({{"Get  Hub", "get hub", std::nullopt}}), false},
        {"200 bytes", with({{at_bound, "y", std::nullopt}}), true},
        {"201 bytes by a trailing space", with({{at_bound + " ", "y", std::nullopt}}), false},
        {"blank when", with({{"a", "b", std::string(" ")}}), false},
        {"a context", with({{"a", "b", std::string("in code")}}), true},
        {"a tab inside", with({{"a\tb", "c", std::nullopt}}), false},
        {"a line feed inside meant", with({{"a", "b\nc", std::nullopt}}), false},
        {"next line inside when", with({{"a", "b", std::string("x\u0085y")}}), false},
        {"200 mishearings", with(std::vector<Mishearing>(200, {"a", "b", std::nullopt})), true},
        {"201 mishearings", with(std::vector<Mishearing>(201, {"a", "b", std::nullopt})), false},
        {"2000 declined", Learning{{}, std::vector<std::string>(2000, "term:x")}, true},
        {"2001 declined", Learning{{}, std::vector<std::string>(2001, "term:x")}, false},
        {"a declined key of 416 bytes", Learning{{}, {std::string(416, 'k')}}, true},
        {"a declined key of 417 bytes", Learning{{}, {std::string(417, 'k')}}, false},
    };
    for (const auto& c : cases) {
        const auto result = learning::validate(c.learning);
        ASSERT_EQ(result.has_value(), c.valid) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().message, "Use at most 200 mishearings of short, different words.") << c.name;
            EXPECT_EQ(result.error().code, api::ErrorCode::invalid_request) << c.name;
        }
    }
}

TEST(LearnedVocabulary, keys_use_the_normal_form) {
    EXPECT_EQ(learning::normalize("  Get   HUB "), "get hub");
    EXPECT_EQ(learning::normalize("\u3000\u00c9T\u00c9\t"), "\u00e9t\u00e9");
    EXPECT_EQ(vocabulary::suggestion_key(TermSuggestion{"NaCl"}), "term:nacl");
    EXPECT_EQ(vocabulary::suggestion_key(MishearingSuggestion{"Knock  all", "NaCl"}), "mishearing:knock all\u2192nacl");
    EXPECT_EQ(json_records::to_compact(Suggestion{MishearingSuggestion{"a", "b"}}), R"({"kind":"mishearing","heard":"a","meant":"b"})");
    EXPECT_EQ(json_records::to_compact(Learning{}), R"({"mishearings":[],"declined":[]})");
    EXPECT_EQ(json_records::to_compact(Learning{{{"a", "b", std::nullopt}}, {}}), R"({"mishearings":[{"heard":"a","meant":"b"}],"declined":[]})");
    auto read = json_records::read_bytes<Learning>("{}");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Learning{});
}

// A Greek word in capitals ends in a final sigma once lowered as a word, so it is the same term as
// its lower-case spelling in every comparison of the dictionary.
TEST(LearnedVocabulary, a_word_in_capitals_lowers_as_a_whole_word_wherever_words_are_compared) {
    const std::string capitals = "\u039F\u0394\u039F\u03A3";      // ΟΔΟΣ
    const std::string lower = "\u03BF\u03B4\u03BF\u03C2";         // οδος, final sigma
    EXPECT_EQ(learning::normalize("  " + capitals + "  " + capitals + " "), lower + " " + lower);
    EXPECT_EQ(vocabulary::suggestion_key(TermSuggestion{capitals}), "term:" + lower);
    EXPECT_EQ(vocabulary::unique_terms({capitals, lower}, {}), (std::vector<std::string>{capitals}));
    EXPECT_EQ(vocabulary::collect_unique_strings({lower}, {{"odos", capitals, std::nullopt}}).terms,
              (std::vector<std::string>{lower}));
    EXPECT_EQ(vocabulary::scope::words(capitals + ", " + capitals), (std::vector<std::string>{lower, lower}));
    EXPECT_TRUE(vocabulary::scope::occurs_in(vocabulary::scope::words(capitals), lower));
    const auto tokens = learning::tokenize(capitals + " \u03A3");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].norm, lower);
    EXPECT_EQ(tokens[1].norm, "\u03C3");  // a sigma alone is no word's end
}

TEST(LearnedVocabulary, words_start_sentences_after_full_stops_and_colons) {
    const auto tokens = learning::tokenize("Note: see (Oslo), then. \"Go\" now!  ... x");
    const std::vector<learning::Token> expected = {
        {"note", "Note", true}, {"see", "see", true},  {"oslo", "Oslo", false}, {"then", "then", false},
        {"go", "Go", true},     {"now", "now", false}, {"x", "x", true},
    };
    EXPECT_EQ(tokens, expected);
}

TEST(LearnedVocabulary, suggestions_follow_the_changed_words) {
    using List = std::vector<Suggestion>;
    struct Case {
        std::string heard;
        std::string corrected;
        List expected;
    };
    const std::vector<Case> cases = {
        {"add the knock all now.", "add the NaCl now.", {MishearingSuggestion{"knock all", "NaCl"}, TermSuggestion{"NaCl"}}},
        {"i was in oslo today", "I was in Oslo today", {TermSuggestion{"Oslo"}}},
        {"drive to lake", "drive to Lake Como", {TermSuggestion{"Como"}, TermSuggestion{"Lake"}}},
        {"see you at 5pm", "see you at 5 PM", {MishearingSuggestion{"5pm", "5 PM"}, TermSuggestion{"5 PM"}}},
        {"same words here", "Same words, here.", {}},
        {"send it to a b c d", "send it to Alpha Beta Gamma Delta", {}},
        {"ask cube control", "ask kubectl", {MishearingSuggestion{"cube control", "kubectl"}}},
        {"use get hub: fine", "use GitHub: fine", {MishearingSuggestion{"get hub", "GitHub"}, TermSuggestion{"GitHub"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(learning::find_candidates(c.heard, c.corrected, {}, {}), c.expected) << c.heard << " / " << c.corrected;
}

TEST(LearnedVocabulary, known_and_repeated_suggestions_are_left_out) {
    // Known as a hint (any case), as a learned mishearing and as a declined key.
    EXPECT_TRUE(learning::find_candidates("in oslo", "in Oslo", {"OSLO"}, {}).empty());
    const Learning learned{{{"knock all", "nacl", std::nullopt}}, {"term:nacl"}};
    EXPECT_TRUE(learning::find_candidates("the knock all", "the NaCl", {}, learned).empty());
    // The same correction twice gives one of each.
    EXPECT_EQ(learning::find_candidates("a knock all b knock all", "a NaCl b NaCl", {}, {}),
              (std::vector<Suggestion>{MishearingSuggestion{"knock all", "NaCl"}, TermSuggestion{"NaCl"}}));
    // At most ten.
    std::string heard, corrected;
    for (int i = 0; i < 12; ++i) {
        heard += "w" + std::to_string(i) + " x ";
        corrected += "Name" + std::string(1, static_cast<char>('a' + i)) + " x ";
    }
    EXPECT_EQ(learning::find_candidates(heard, corrected, {}, {}).size(), 10u);
    // More than 3000 words: nothing.
    std::string many;
    for (int i = 0; i < 3001; ++i) many += "w ";
    EXPECT_TRUE(learning::find_candidates(many, "Oslo", {}, {}).empty());
}

class LearningRoutesTest : public VocabularyStoreTest {
protected:
    std::filesystem::path learning_path() const { return path().parent_path() / "vocabulary-learning.json"; }
    learning::LearningHandle learning_file() {
        if (!learning_) learning_ = learning::make_file(learning_path());
        return learning_;
    }
    http::TestClient& client() {
        if (!client_) {
            lib::ModuleRouters modules;
            modules.vocabulary = storage::router(file());
            modules.learning = learning::router(learning_file(), file());
            lib::RouterServices services;
            services.env = &env_;
            client_.emplace(lib::api_router(runtime_.executor(), std::move(modules), services), runtime_.executor());
        }
        return *client_;
    }
    http::ClientResponse call(Method method, std::string path, std::string body,
                              std::string content_type = "application/json") {
        http::Headers headers;
        if (!content_type.empty()) headers.set("content-type", content_type);
        return client().call(method, path, headers, std::move(body));
    }
    http::ClientResponse decide(const std::string& suggestion, bool accept) {
        return call(Method::post, "/api/v1/vocabulary/suggestions/decision",
                    R"({"api_version":"1","data":{"suggestion":)" + suggestion + R"(,"accept":)" +
                        (accept ? "true" : "false") + "}}");
    }
    void plant_learning(std::string_view content) {
        std::filesystem::create_directories(learning_path().parent_path());
        put_file(learning_path(), content);
    }
    static std::string data(std::string_view json) { return R"({"api_version":"1","data":)" + std::string(json) + "}"; }

    limits::setting::MapEnvironment env_;
    learning::LearningHandle learning_;
    std::optional<http::TestClient> client_;
};

TEST_F(LearningRoutesTest, reads_and_replaces_the_mishearings_only) {
    auto fresh = client().get("/api/v1/vocabulary/learning");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, data(R"({"mishearings":[],"declined":[]})"));
    EXPECT_FALSE(std::filesystem::exists(learning_path()));

    plant_learning(R"({"mishearings":[],"declined":["term:oslo"]})");
    auto put = call(Method::put, "/api/v1/vocabulary/learning",
                    data(R"({"mishearings":[{"heard":"a","meant":"b","when":null},{"heard":"a","meant":"b"}]})"));
    EXPECT_EQ(put.status, 200);
    const std::string saved = R"({"mishearings":[{"heard":"a","meant":"b"},{"heard":"a","meant":"b"}],"declined":["term:oslo"]})";
    EXPECT_EQ(put.body, data(saved));
    EXPECT_EQ(file_content(learning_path()), saved);
}

TEST_F(LearningRoutesTest, refusals_answer_their_status_without_retry_delay) {
    plant_learning(R"({"mishearings":[],"declined":[]})");
    std::string many = R"({"mishearings":[)";
    for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"({"heard":"a","meant":"b"})";
    many += "]}";
    const std::string bad_body = "Expected a version-one request.";
    struct Case {
        std::string name;
        std::string body;
        std::string content_type;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"another version", R"({"api_version":"2","data":{"mishearings":[]}})", "application/json", 422, bad_body},
        {"no content type", data(R"({"mishearings":[]})"), "", 422, bad_body},
        {"a comma after the value", data(R"({"mishearings":[]})") + ",", "application/json", 422, bad_body},
        {"an undeclared key", data(R"({"mishearings":[],"declined":[]})"), "application/json", 422, bad_body},
        {"524,289 bytes", data(R"({"mishearings":[]})") + std::string(524'289 - data(R"({"mishearings":[]})").size(), ' '),
         "application/json", 422, bad_body},
        {"201 mishearings", data(many), "application/json", 422, "Use at most 200 mishearings of short, different words."},
        {"a vendor JSON type is JSON", data(R"({"mishearings":[]})"), "application/vnd.api+json", 200, ""},
    };
    for (const auto& c : cases) {
        auto answer = call(Method::put, "/api/v1/vocabulary/learning", c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_FALSE(answer.headers.get("retry-after")) << c.name;
        if (!c.message.empty()) {
            EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.name << answer.body;
        }
        EXPECT_EQ(file_content(learning_path()), R"({"mishearings":[],"declined":[]})") << c.name;
    }
}

TEST_F(LearningRoutesTest, an_unreadable_file_is_set_aside_once_and_learning_goes_on) {
    plant_learning(R"({"mishearings":[],"terms":[]})");
    auto decline = decide(R"({"kind":"term","text":"Oslo"})", false);
    EXPECT_EQ(decline.status, 200) << decline.body;
    EXPECT_EQ(file_content(learning_path()), R"({"mishearings":[],"declined":["term:oslo"]})");
    EXPECT_EQ(file_content(learning_path().string() + ".corrupt"), R"({"mishearings":[],"terms":[]})");
    // The read of a mode run sees the new document.
    EXPECT_TRUE(run(learning::read_document(learning_file())).empty());

    // A file that cannot be read at all answers 500 with the learned-vocabulary sentence and stays.
    std::filesystem::remove(learning_path());
    std::filesystem::create_directory(learning_path());
    auto get = client().get("/api/v1/vocabulary/learning");
    EXPECT_EQ(get.status, 500);
    EXPECT_FALSE(get.headers.get("retry-after"));
    EXPECT_NE(get.body.find("Learned vocabulary is unavailable; nothing saved was intentionally removed."), std::string::npos);
}

TEST_F(LearningRoutesTest, decisions_on_mishearings_and_declines) {
    const std::string pair = R"({"kind":"mishearing","heard":"knock all","meant":"NaCl"})";
    EXPECT_EQ(decide(pair, false).status, 200);
    EXPECT_EQ(decide(pair, false).status, 200);  // declined twice, kept once
    EXPECT_EQ(file_content(learning_path()), "{\"mishearings\":[],\"declined\":[\"mishearing:knock all\u2192nacl\"]}");
    EXPECT_EQ(decide(pair, true).status, 200);
    auto again = decide(pair, true);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, data(R"({"mishearings":[{"heard":"knock all","meant":"NaCl"}],"declined":[]})"));

    // Sides equal once normalised are refused and nothing changes.
    auto same = decide(R"({"kind":"mishearing","heard":"Get  Hub","meant":"get hub"})", true);
    EXPECT_EQ(same.status, 422);
    EXPECT_EQ(file_content(learning_path()), R"({"mishearings":[{"heard":"knock all","meant":"NaCl"}],"declined":[]})");

    // A full list of declined keys drops its oldest.
    Learning full;
    for (int i = 0; i < 2000; ++i) full.declined.push_back("term:w" + std::to_string(i));
    plant_learning(json_records::to_compact(full));
    EXPECT_EQ(decide(R"({"kind":"term","text":"Oslo"})", false).status, 200);
    auto stored = json_records::read_bytes<Learning>(file_content(learning_path()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->declined.size(), 2000u);
    EXPECT_EQ(stored->declined.front(), "term:w1");
    EXPECT_EQ(stored->declined.back(), "term:oslo");

    // The tag decides the variant; the other variant's keys are undeclared.
    EXPECT_EQ(decide(R"({"kind":"term","text":"x","heard":"y"})", true).status, 422);
    EXPECT_EQ(decide(R"({"kind":"Term","text":"x"})", true).status, 422);
}

TEST_F(LearningRoutesTest, an_accepted_term_becomes_a_hint_once) {
    plant(R"({"hints":[{"text":"NaCl","enabled":false}],"corrections":[],"snippets":[]})");
    EXPECT_EQ(decide(R"({"kind":"term","text":"nacl"})", true).status, 200);
    auto after = run(storage::read(file()));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->hints.size(), 1u);
    EXPECT_EQ(decide(R"({"kind":"term","text":"  Oslo \u3000"})", true).status, 200);
    after = run(storage::read(file()));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->hints.size(), 2u);
    EXPECT_EQ(after->hints[1].text, "Oslo");
    EXPECT_TRUE(after->hints[1].id);

    for (const std::string& bad : std::vector<std::string>{R"("   ")", '"' + std::string(201, 'x') + '"', R"("a\u0007b")"}) {
        auto refused = decide(R"({"kind":"term","text":)" + bad + "}", true);
        EXPECT_EQ(refused.status, 422) << bad;
        EXPECT_NE(refused.body.find("A term must be a short word or name."), std::string::npos) << bad;
    }
    // A term that would break the dictionary's limits answers its message.
    vocabulary::VocabularyDocument full;
    for (int i = 0; i < 200; ++i) full.hints.push_back({std::nullopt, "h" + std::to_string(i), true});
    plant(json_records::to_compact(full));
    auto over = decide(R"({"kind":"term","text":"Oslo2"})", true);
    EXPECT_EQ(over.status, 422);
    EXPECT_NE(over.body.find(vocabulary::limits_message), std::string::npos);
}

TEST_F(LearningRoutesTest, a_dictionary_changing_between_every_read_and_save_answers_409_after_three_attempts) {
    plant(R"({"hints":[],"corrections":[],"snippets":[]})");
    int writes = 0;
    auto writer = [this, &writes]() -> rt::Task<void> {
        vocabulary::VocabularyDocument changed;
        changed.hints.push_back({std::nullopt, "writer " + std::to_string(++writes), true});
        auto saved = co_await storage::replace(file(), std::move(changed), std::nullopt);
        EXPECT_TRUE(saved);
    };
    auto added = run(learning::add_term(file(), "Oslo", writer));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code, api::ErrorCode::idempotency_conflict);
    EXPECT_TRUE(added.error().retryable);
    EXPECT_EQ(added.error().message, "The dictionary kept changing; the term was not added. Try again.");
    EXPECT_EQ(writes, 3);
    auto stored = run(storage::read(file()));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->hints.size(), 1u);
    EXPECT_EQ(stored->hints[0].text, "writer 3");
}

TEST_F(LearningRoutesTest, suggestions_through_the_route) {
    plant(R"({"hints":[{"text":"Como","enabled":false}],"corrections":[],"snippets":[]})");
    auto answer = call(Method::post, "/api/v1/vocabulary/suggestions",
                       data(R"({"heard":"drive to lake","corrected":"drive to Lake Como"})"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, data(R"([{"kind":"term","text":"Lake"}])"));
    auto too_long = call(Method::post, "/api/v1/vocabulary/suggestions",
                         data(R"({"heard":")" + std::string(200'001, 'a') + R"(","corrected":""})"));
    EXPECT_EQ(too_long.status, 422);
    EXPECT_NE(too_long.body.find("The texts are too long to compare."), std::string::npos);
}

}  // namespace
}  // namespace vocabulary_test
