#include "desktop_settings/save.h"

#include "durable_writes.h"
#include "json_records/envelope.h"
#include "settings_support.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace settings_test;
using desktop_settings::Settings;

constexpr std::string_view bad_body = "Expected a version-one settings document.";

std::string body_for(std::string_view provider, std::string_view model, std::string_view input,
                     std::string_view output = R"({"mode":"preserve"})",
                     std::string_view vocabulary = R"({"hints":[],"corrections":[],"snippets":[]})",
                     std::string_view ui = "en") {
    return R"({"api_version":"1","data":{"ui_language":")" + std::string(ui) +
           R"(","transcription":{"selection":{"provider":")" + std::string(provider) + R"(","model":")" +
           std::string(model) + R"("},"input_language":")" + std::string(input) + R"(","output_language":)" +
           std::string(output) + R"(,"vocabulary":)" + std::string(vocabulary) +
           R"(,"cleanup":{"mode":"enabled","selection":{"provider":"openai","model":"gpt-5-mini"}}}}})";
}

std::string local_body() { return body_for("local", "pocketsphinx-en-us", "en"); }
std::string cloud_body() { return body_for("openai", "gpt-4o-transcribe", "he", R"({"mode":"preserve"})",
                                           R"({"hints":[],"corrections":[],"snippets":[]})", "he"); }

// The `data` member of an answer or of the stored file.
std::string data_of(const std::string& envelope) {
    const std::string prefix = R"({"api_version":"1","data":)";
    if (envelope.rfind(prefix, 0) != 0 || envelope.back() != '}') return "not an envelope: " + envelope;
    return envelope.substr(prefix.size(), envelope.size() - prefix.size() - 1);
}

std::string error_body(std::string_view code, std::string_view message, bool retryable) {
    return R"({"api_version":"1","error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
           R"(","retryable":)" + (retryable ? "true" : "false") + "}}";
}

class SettingsSave : public SettingsTest {};

TEST_F(SettingsSave, answers_the_defaults_before_anything_was_saved) {
    const auto api = client();
    const auto answer = api.get("/api/v1/settings");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(data_of(answer.body), json_records::to_compact(desktop_settings::default_settings()));
    EXPECT_EQ(api.call(http::Method::delete_, "/api/v1/settings").status, 405);
    EXPECT_EQ(api.call(http::Method::post, "/api/v1/setup").status, 405);
}

TEST_F(SettingsSave, refuses_every_body_that_is_not_a_version_one_document) {
    struct Case {
        std::string_view what;
        std::string body;
        std::string_view content_type = "application/json";
    };
    std::string extra_key = local_body();
    extra_key.insert(extra_key.find(R"("transcription")"), R"("theme":"dark",)");
    std::string missing = local_body();
    missing.erase(missing.find(R"("ui_language":"en",)"), 19);
    std::string oversized = local_body();
    oversized.insert(oversized.size() - 1, std::string(70'000 - oversized.size(), ' '));

    const Case cases[] = {
        {"version 2", body_for("local", "pocketsphinx-en-us", "en").replace(16, 1, "2")},
        {"sent as text/plain", local_body(), "text/plain"},
        {"no content type", local_body(), ""},
        {"an empty body", ""},
        {"an undeclared key", extra_key},
        {"a missing field", missing},
        {"an unknown provider", body_for("azure", "x", "en")},
        {"malformed JSON", R"({"api_version":"1","data":{)"},
        {"text after the document", local_body() + " {}"},
        {"a body over 64 KiB", oversized},
    };
    const auto api = client();
    for (const auto& c : cases) {
        http::Headers headers;
        if (!c.content_type.empty()) headers.set("content-type", std::string(c.content_type));
        const auto answer = api.call(http::Method::put, "/api/v1/settings", headers, c.body);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.body, error_body("invalid_request", bad_body, false)) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_TRUE(desktop_settings::is_first_run(*state()));
}

TEST_F(SettingsSave, reads_a_large_body_under_the_limit) {
    std::string body = local_body();
    body.insert(body.size() - 1, std::string(60'000 - body.size(), ' '));
    const auto api = client();
    const auto answer = put_settings(api, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(SettingsSave, refuses_settings_the_language_catalogue_does_not_allow) {
    struct Case {
        std::string_view what;
        std::string body;
        std::string_view message;
    };
    const Case cases[] = {
        {"a provider without records", body_for("openrouter", "whisper-1", "en"),
         "The selected model has no registered language capabilities."},
        {"a Hebrew-only model hearing English", body_for("local", "ivrit-turbo", "en"),
         "The selected model does not support this input language. ivrit-turbo supports Hebrew only."},
        {"a translation no model offers", body_for("openai", "whisper-1", "en", R"({"mode":"translate","language":"he"})"),
         "Translation is explicitly selected but is not supported by this adapter. Select preserved spoken language."},
    };
    const auto api = client();
    for (const auto& c : cases) {
        const auto answer = put_settings(api, c.body);
        EXPECT_EQ(answer.status, 422) << c.what;
        EXPECT_EQ(answer.body, error_body("unsupported_capability", c.message, false)) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsSave, stores_the_document_compact_without_vocabulary_and_answers_it) {
    const auto api = client();
    const auto answer = put_settings(
        api, body_for("local", "pocketsphinx-en-us", "en", R"({"mode":"preserve"})",
                      R"({"hints":["Sorvane"],"corrections":[{"from":"a","to":"b"}],"snippets":[{"phrase":"p","text":"t"}]})"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string stored = file_content(settings_file());
    EXPECT_EQ(stored, answer.body);
    EXPECT_EQ(data_of(stored), data_of(local_body()));
    EXPECT_EQ(stored.find_first_of(" \n"), std::string::npos);

    EXPECT_EQ(data_of(api.get("/api/v1/settings").body), data_of(local_body()));
    EXPECT_FALSE(desktop_settings::is_first_run(*state()));
    EXPECT_EQ(data_changed_.load(), 1);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(state_dir())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsSave, answers_a_save_once_the_document_is_on_the_disk) {
    const auto api = client();
    platform::testing::StepLog log;
    ASSERT_EQ(put_settings(api, local_body()).status, 200);
    EXPECT_TRUE(platform::testing::replaced_durably(log, settings_file()));
}

TEST_F(SettingsSave, switching_to_a_cloud_model_clears_the_engine_model_after_the_write) {
    auto& engine = use_fake_engine();
    const auto api = client();
    ASSERT_EQ(put_settings(api, local_body()).status, 200);
    EXPECT_EQ(engine.selection(), "pocketsphinx-en-us");

    const auto answer = put_settings(api, cloud_body());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(engine.selection(), std::nullopt);
    EXPECT_EQ(data_of(file_content(settings_file())), data_of(cloud_body()));
}

TEST_F(SettingsSave, a_model_change_is_refused_at_once_while_the_engine_is_busy) {
    auto& engine = use_fake_engine();
    const auto api = client();
    ASSERT_EQ(put_settings(api, local_body()).status, 200);
    const std::string before = file_content(settings_file());
    engine.lock_held_elsewhere = true;

    const auto refused = put_settings(api, cloud_body());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.header("retry-after"), "30");
    EXPECT_EQ(refused.body, error_body("idempotency_conflict", desktop_settings::models_busy_message, true));
    EXPECT_EQ(file_content(settings_file()), before);
    EXPECT_EQ(engine.selection(), "pocketsphinx-en-us");
    EXPECT_EQ(data_of(api.get("/api/v1/settings").body), data_of(local_body()));

    // Keeping the model takes no model lock, so it goes through while the engine is busy.
    const int locks = engine.lock_calls.load();
    const auto kept = put_settings(api, body_for("local", "pocketsphinx-en-us", "en", R"({"mode":"preserve"})",
                                                 R"({"hints":[],"corrections":[],"snippets":[]})", "he"));
    EXPECT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(engine.lock_calls.load(), locks);
}

TEST_F(SettingsSave, no_save_goes_through_while_a_recording_runs) {
    auto& engine = use_fake_engine();
    const auto api = client();
    ASSERT_EQ(put_settings(api, local_body()).status, 200);
    const std::string before = file_content(settings_file());
    engine.recordings = 1;
    for (const auto& body : {local_body(), cloud_body()}) {
        const auto answer = put_settings(api, body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, error_body("invalid_request", desktop_settings::finish_recording_message, false));
    }
    EXPECT_EQ(file_content(settings_file()), before);
    EXPECT_EQ(engine.selection(), "pocketsphinx-en-us");
}

TEST_F(SettingsSave, a_model_the_engine_does_not_know_is_refused_before_the_write) {
    auto& engine = use_fake_engine();
    engine.missing = {"whisper-tiny"};
    auto saved = rt::block_on(runtime_, desktop_settings::save_settings_file(state(), desktop_settings::default_settings()));
    ASSERT_TRUE(saved);
    const std::string before = file_content(settings_file());

    Settings other = desktop_settings::default_settings();
    other.transcription.selection.model = "whisper-tiny";
    auto refused = rt::block_on(runtime_, desktop_settings::save_settings_file(state(), other));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), api::ApiError::make(api::ErrorCode::invalid_request, "Unknown local model.", false));
    EXPECT_EQ(file_content(settings_file()), before);
    EXPECT_EQ(desktop_settings::current(*state()), desktop_settings::default_settings());
    EXPECT_EQ(engine.selection(), "pocketsphinx-en-us");
}

TEST_F(SettingsSave, a_failed_write_changes_nothing) {
    auto& engine = use_fake_engine();
    const auto api = client();
    ASSERT_EQ(put_settings(api, local_body()).status, 200);
    const int notices = data_changed_.load();
    // A folder where the file belongs: the rename onto it fails.
    std::filesystem::remove(settings_file());
    std::filesystem::create_directory(settings_file());

    const auto answer = put_settings(api, cloud_body());
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("retry-after"), "30");
    EXPECT_EQ(answer.body, error_body("storage_failed", storage_message(), true));
    EXPECT_EQ(data_of(api.get("/api/v1/settings").body), data_of(local_body()));
    EXPECT_EQ(engine.selection(), "pocketsphinx-en-us");
    EXPECT_EQ(data_changed_.load(), notices);
}

TEST_F(SettingsSave, creates_a_missing_state_folder) {
    const auto api = client();
    std::filesystem::remove_all(state_dir());
    const auto answer = put_settings(api, local_body());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(file_content(settings_file()), answer.body);
}

TEST_F(SettingsSave, concurrent_saves_run_one_after_the_other) {
    auto& engine = use_fake_engine();
    engine.pause_in_save = std::chrono::milliseconds(30);
    const auto api = client();
    const std::vector<std::string> bodies = {local_body(), cloud_body(),
                                             body_for("local", "pocketsphinx-en-us", "en", R"({"mode":"preserve"})",
                                                      R"({"hints":[],"corrections":[],"snippets":[]})", "he")};
    std::vector<std::future<http::ClientResponse>> answers;
    for (const auto& body : bodies) {
        http::Request request = http::request_for(http::Method::put, "/api/v1/settings");
        request.headers.set("content-type", "application/json");
        request.body = http::Body::from_bytes(body);
        answers.push_back(api.start(std::move(request)));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);

    EXPECT_EQ(engine.most_inside_save.load(), 1);
    EXPECT_EQ(data_changed_.load(), 3);
    const std::string stored = data_of(file_content(settings_file()));
    EXPECT_EQ(stored, json_records::to_compact(desktop_settings::current(*state())));
    EXPECT_NE(std::find_if(bodies.begin(), bodies.end(), [&](const std::string& body) { return data_of(body) == stored; }),
              bodies.end());
}

}  // namespace
