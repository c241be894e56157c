// The program's own local API, as its request hook calls it: the router the program builds, on a
// fresh data root laid out by the start-up, with the packaged speech runtime beside the program.
// Nothing is configured by TAMBLE_* variables beforehand: the bundled model installs itself, the
// managed speech worker starts, and a spoken recording uploaded through the router is transcribed.
#include "shell/api_tasks.h"
#include "shell/startup.h"

#include "../../api/tests/local_stt/worker_launch.h"
#include "base/uuid.h"
#include "jobs/records.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "recordings/records.h"
#include "scratch_dir.h"
#include "vocabulary/learning.h"
#include "vocabulary/processing.h"
#include "vocabulary/scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace shell {
namespace {

using platform::testing::ScratchDir;
using namespace std::chrono_literals;

const std::string sentence = "the train to london leaves from platform nine at noon";
constexpr std::string_view boundary = "sorvane-boundary";

// Every TAMBLE_* variable of the test's environment goes, so only the start-up sets them.
void clear_tamble_variables() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("TAMBLE_")) names.emplace_back(text.substr(0, text.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

std::string form_of(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [name, content] : parts) {
        body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body += content + "\r\n";
    }
    return body + "--" + std::string(boundary) + "--\r\n";
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A transcription by the local model `model`.
jobs::TranscriptionOptions local_model(std::string model) {
    jobs::TranscriptionOptions options;
    options.selection = providers::ModelSelection{providers::ProviderId::local, std::move(model)};
    return options;
}

// Polls until `done` holds: the worker and the job run on their own.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The router and its state are process-wide, as in the program: one data root and one router for
// the suite, whose tests each make their own recordings.
class ProgramRouter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clear_tamble_variables();
        root = new ScratchDir("sorvane-program-router");
        runtime = new rt::Runtime(4);
        const auto line = parse_command_line({"--user-root", root->path().string()});
        if (!line) {
            setup_failure = "the command line was refused";
            return;
        }
        auto settled = settle_start(*line, std::chrono::steady_clock::now(), std::filesystem::path(SORVANE_PROGRAM_FOLDER));
        if (!settled) {
            setup_failure = "the start-up failed: " + settled.error();
            return;
        }
        router = new http::Router(program_api_router(runtime->executor()));
        if (auto opened = open_program_api_state(runtime->executor()); !opened)
            setup_failure = "the API's state did not open: " + opened.error();
    }
    // The runtime stops but stays, with the router: work still on the process-wide blocking pool
    // may yet post its completion to the runtime's executor.
    static void TearDownTestSuite() {
        runtime->stop();
        delete root;
        root = nullptr;
    }
    void SetUp() override {
        if (!setup_failure.empty()) FAIL() << setup_failure;
    }

    struct Answer {
        int status = 0;
        std::string body;
    };

    Answer call(http::Method method, std::string path, std::string body = {}, std::string content_type = {}) {
        http::Request request = http::request_for(method, std::move(path));
        if (!content_type.empty()) request.headers.set("content-type", content_type);
        request.body = http::Body::from_bytes(std::move(body));
        auto answer = rt::block_on(*runtime, api_request_task(*router, std::move(request)));
        if (!answer) return {0, "body failed: " + answer.error().message};
        return {answer->status, std::move(answer->body)};
    }

    nlohmann::json data_of(const Answer& answer) {
        auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
        return parsed.is_object() && parsed.contains("data") ? parsed["data"] : nlohmann::json();
    }

    // The setup status once its worker is ready, or the last one seen.
    nlohmann::json wait_for_ready_setup() {
        nlohmann::json setup;
        eventually(
            [&] {
                setup = data_of(call(http::Method::get, "/api/v1/setup"));
                return setup["runtime"]["worker"].value("state", "") == "ready";
            },
            90s);
        return setup;
    }

    struct Spoken {
        base::Uuid id;
        std::string audio;
    };

    // Uploads flite's reading of the sentence as a recording.
    Spoken upload_spoken_sentence() {
        const auto wav = *root / (base::Uuid::random_v4().to_string() + ".wav");
        EXPECT_TRUE(local_stt::testing::speak(sentence, wav));
        const std::string audio = read_file(wav);
        recordings::RecordingMetadata metadata{base::Uuid::random_v4(), 1'700'000'000'000, "audio/wav", audio.size(), 3'000,
                                               providers::InputLanguage::en, recordings::CaptureState::complete};
        const auto envelope = json_records::to_compact(
            json_records::Envelope<recordings::RecordingMetadata>{json_records::ApiVersion::v1, metadata});
        const auto uploaded = call(http::Method::post, "/api/v1/recordings", form_of({{"metadata", envelope}, {"audio", audio}}),
                                   "multipart/form-data; boundary=" + std::string(boundary));
        EXPECT_EQ(uploaded.status, 201) << uploaded.body;
        return {metadata.id, audio};
    }

    // Starts a local transcription of the recording; the job's id.
    std::string transcribe(base::Uuid recording, const std::string& model) {
        const jobs::TranscriptionRequest request{recording, base::Uuid::random_v4(), local_model(model), std::nullopt};
        const auto created = call(http::Method::post, "/api/v1/transcriptions",
                                  json_records::to_compact(json_records::Envelope<jobs::TranscriptionRequest>{
                                      json_records::ApiVersion::v1, request}),
                                  "application/json");
        EXPECT_LT(created.status, 300) << created.body;
        return data_of(created).value("id", "");
    }

    // The job once it has succeeded or failed, or the last state seen.
    nlohmann::json wait_for_job(const std::string& id) {
        nlohmann::json job;
        eventually(
            [&] {
                job = data_of(call(http::Method::get, "/api/v1/jobs/" + id));
                const auto state = job["status"].value("state", "");
                return state == "succeeded" || state == "failed";
            },
            90s);
        return job;
    }

    static inline ScratchDir* root = nullptr;
    static inline rt::Runtime* runtime = nullptr;
    static inline http::Router* router = nullptr;
    static inline std::string setup_failure;
};

// First: its preview needs a store without jobs, which the test below leaves behind when both run
// in one process.
TEST_F(ProgramRouter, every_mounted_route_answers) {
    ASSERT_EQ(wait_for_ready_setup()["runtime"]["worker"]["state"], "ready");
    const auto spoken = upload_spoken_sentence();
    const auto recording = spoken.id;
    const auto& audio = spoken.audio;
    const std::string preview_request = R"({"recording_id":")" + base::Uuid::random_v4().to_string() + R"(","options":)" +
                                        json_records::to_compact(local_model("pocketsphinx-en-us")) + "}";
    const auto preview = call(http::Method::post, "/api/v1/transcriptions/preview",
                              form_of({{"request", preview_request}, {"audio", audio}}),
                              "multipart/form-data; boundary=" + std::string(boundary));
    ASSERT_EQ(preview.status, 202) << preview.body;
    const std::string preview_id = nlohmann::json::parse(preview.body)["id"];
    Answer previewed;
    ASSERT_TRUE(eventually(
        [&] { return (previewed = call(http::Method::get, "/api/v1/transcriptions/preview/" + preview_id)).status != 202; },
        90s));
    // One short clip is held back for the final run, so the provisional text may be empty.
    ASSERT_EQ(previewed.status, 200) << previewed.body;
    const auto job = transcribe(recording, "pocketsphinx-en-us");
    ASSERT_EQ(wait_for_job(job)["status"]["state"], "succeeded");

    // Each route of the program with a request that reaches its handler: with the ids made above
    // the reads succeed; the writes, sent without a body, are refused by the handler itself.
    struct Case {
        http::Method method;
        std::string pattern;
        std::string path;
        bool succeeds;
    };
    const std::string id = recording.to_string();
    const std::vector<Case> cases = {
        {http::Method::get, "/api/v1/health", "/api/v1/health", true},
        {http::Method::get, "/api/v1/providers", "/api/v1/providers", true},
        {http::Method::post, "/api/v1/recordings", "/api/v1/recordings", false},
        {http::Method::post, "/api/v1/recordings/{id:uuid}/upload", "/api/v1/recordings/" + id + "/upload", false},
        {http::Method::patch, "/api/v1/recordings/{id:uuid}/upload", "/api/v1/recordings/" + id + "/upload", false},
        {http::Method::post, "/api/v1/recordings/{id:uuid}/upload/finish", "/api/v1/recordings/" + id + "/upload/finish", false},
        {http::Method::get, "/api/v1/recordings/{id}", "/api/v1/recordings/" + id, true},
        {http::Method::get, "/api/v1/recordings/{id}/audio", "/api/v1/recordings/" + id + "/audio", true},
        {http::Method::post, "/api/v1/transcriptions", "/api/v1/transcriptions", false},
        {http::Method::get, "/api/v1/jobs/{id}", "/api/v1/jobs/" + job, true},
        {http::Method::post, "/api/v1/jobs/{id}/cancel-retries", "/api/v1/jobs/" + job + "/cancel-retries", true},
        {http::Method::get, "/api/v1/statistics/latency", "/api/v1/statistics/latency", true},
        {http::Method::post, "/api/v1/transcriptions/preview", "/api/v1/transcriptions/preview", false},
        {http::Method::get, "/api/v1/transcriptions/preview/{id:uuid}", "/api/v1/transcriptions/preview/" + preview_id, true},
        {http::Method::get, "/api/v1/language-presets", "/api/v1/language-presets", true},
        {http::Method::get, "/api/v1/vocabulary", "/api/v1/vocabulary", true},
        {http::Method::put, "/api/v1/vocabulary", "/api/v1/vocabulary", false},
        {http::Method::get, "/api/v1/vocabulary/learning", "/api/v1/vocabulary/learning", true},
        {http::Method::put, "/api/v1/vocabulary/learning", "/api/v1/vocabulary/learning", false},
        {http::Method::post, "/api/v1/vocabulary/suggestions", "/api/v1/vocabulary/suggestions", false},
        {http::Method::post, "/api/v1/vocabulary/suggestions/decision", "/api/v1/vocabulary/suggestions/decision", false},
        {http::Method::get, "/api/v1/settings", "/api/v1/settings", true},
        {http::Method::put, "/api/v1/settings", "/api/v1/settings", false},
        {http::Method::get, "/api/v1/setup", "/api/v1/setup", true},
        {http::Method::put, "/api/v1/setup/execution", "/api/v1/setup/execution", false},
        // An unknown provider, so that the key check answers without asking the network.
        {http::Method::post, "/api/v1/setup/cloud/{provider}/test", "/api/v1/setup/cloud/OpenAI/test", false},
        {http::Method::post, "/api/v1/setup/models/{model}/{action}", "/api/v1/setup/models/pocketsphinx-en-us/verify", true},
        // Right after the verification above it may be refused as busy; either way its handler answers.
        {http::Method::post, "/api/v1/setup/runtime/{action}", "/api/v1/setup/runtime/retry", false},
        // Text models: the job cleanup and its provider list, custom models and their hosts, the
        // local text models (an unknown action, so that no download or verification starts).
        {http::Method::post, "/api/v1/jobs/{id}/cleanup", "/api/v1/jobs/" + job + "/cleanup", false},
        {http::Method::get, "/api/v1/cleanup/providers", "/api/v1/cleanup/providers", true},
        {http::Method::get, "/api/v1/jobs/{id}/processed", "/api/v1/jobs/not-a-job/processed", false},
        {http::Method::get, "/api/v1/modes/custom-models", "/api/v1/modes/custom-models", true},
        {http::Method::put, "/api/v1/modes/custom-models", "/api/v1/modes/custom-models", false},
        {http::Method::post, "/api/v1/modes/custom-models/hosts", "/api/v1/modes/custom-models/hosts", false},
        {http::Method::get, "/api/v1/modes/local-models", "/api/v1/modes/local-models", true},
        {http::Method::post, "/api/v1/modes/local-models/execution", "/api/v1/modes/local-models/execution", false},
        {http::Method::post, "/api/v1/modes/local-models/{id}/{action}",
         "/api/v1/modes/local-models/sorvane-formatter-en/unknown", false},
        // Modes and their processing records (a start without a body is refused).
        {http::Method::get, "/api/v1/modes", "/api/v1/modes", true},
        {http::Method::put, "/api/v1/modes", "/api/v1/modes", false},
        {http::Method::get, "/api/v1/modes/export", "/api/v1/modes/export", true},
        {http::Method::get, "/api/v1/modes/providers", "/api/v1/modes/providers", true},
        {http::Method::get, "/api/v1/modes/defaults", "/api/v1/modes/defaults", true},
        {http::Method::get, "/api/v1/jobs/{id:uuid}/processing", "/api/v1/jobs/" + job + "/processing", true},
        {http::Method::post, "/api/v1/jobs/{id:uuid}/processing", "/api/v1/jobs/" + job + "/processing", false},
        {http::Method::get, "/api/v1/jobs/{id:uuid}/live-processing", "/api/v1/jobs/" + job + "/live-processing", true},
        {http::Method::post, "/api/v1/recordings/{id:uuid}/mode", "/api/v1/recordings/" + id + "/mode", false},
        {http::Method::delete_, "/api/v1/recordings/{id}", "/api/v1/recordings/" + id, true},
    };

    // The table names exactly the routes the program mounts, so a new route needs a case here.
    std::vector<http::RouteName> mounted = router->routes(), listed;
    for (const auto& c : cases) listed.push_back({c.method, c.pattern});
    const auto order = [](const http::RouteName& a, const http::RouteName& b) {
        return std::tie(a.pattern, a.method) < std::tie(b.pattern, b.method);
    };
    std::sort(mounted.begin(), mounted.end(), order);
    std::sort(listed.begin(), listed.end(), order);
    EXPECT_EQ(listed, mounted);

    for (const auto& c : cases) {
        const auto answer = call(c.method, c.path);
        const std::string what = std::string(http::to_text(c.method)) + " " + c.path + ": " + answer.body.substr(0, 300);
        EXPECT_NE(answer.status, 404) << what;
        EXPECT_NE(answer.status, 405) << what;
        // A route whose work a later part of the program fills answers so until then.
        if (answer.status == 501 && answer.body.find("is not available yet.") != std::string::npos) continue;
        EXPECT_LT(answer.status, 500) << what;
        if (c.succeeds) {
            EXPECT_GE(answer.status, 200) << what;
            EXPECT_LT(answer.status, 300) << what;
        } else {
            EXPECT_GE(answer.status, 400) << what;
        }
    }

    // The verification asked for above ends with the model installed again.
    nlohmann::json weights;
    EXPECT_TRUE(eventually(
        [&] {
            weights = data_of(call(http::Method::get, "/api/v1/setup"))["models"][0]["weights"];
            return weights.value("state", "") == "installed";
        },
        90s))
        << weights.dump();

    // The local provider reports the managed worker the setup status shows.
    const auto providers = nlohmann::json::parse(call(http::Method::get, "/api/v1/providers").body, nullptr, false);
    ASSERT_TRUE(providers.is_object() && providers["providers"].is_array()) << providers.dump();
    const auto local = std::find_if(providers["providers"].begin(), providers["providers"].end(),
                                    [](const nlohmann::json& entry) { return entry["id"] == "local"; });
    ASSERT_NE(local, providers["providers"].end()) << providers.dump();
    EXPECT_EQ((*local)["configured"], true) << local->dump();
    EXPECT_EQ((*local)["execution_location"], "self_hosted_server") << local->dump();
    EXPECT_TRUE((*local)["runtime"].is_object()) << local->dump();
}

TEST_F(ProgramRouter, a_fresh_root_installs_the_bundled_model_and_transcribes_an_upload) {
    const auto setup = wait_for_ready_setup();
    ASSERT_EQ(setup["runtime"]["worker"]["state"], "ready") << setup["runtime"].dump();
    ASSERT_TRUE(setup["models"].is_array());
    const auto& bundled = setup["models"][0];
    EXPECT_EQ(bundled["id"], "pocketsphinx-en-us");
    EXPECT_EQ(bundled["weights"]["state"], "installed") << bundled["weights"].dump();
    EXPECT_EQ(bundled["selected"], true);
    EXPECT_EQ(bundled["loaded"], true);
    EXPECT_EQ(setup["runtime"]["worker"]["model"], "pocketsphinx-en-us");
    EXPECT_EQ(setup["runtime"]["worker_executable_present"], true);
    EXPECT_EQ(setup["runtime"]["ffmpeg_present"], true);
    const auto recording = upload_spoken_sentence();
    const auto job_id = transcribe(recording.id, "pocketsphinx-en-us");
    ASSERT_FALSE(job_id.empty());
    const auto job = wait_for_job(job_id);
    ASSERT_EQ(job["status"]["state"], "succeeded") << job.dump();
    const std::string text = job["status"]["result"]["transcript"]["raw_text"];
    EXPECT_LE(local_stt::testing::word_error_rate(sentence, text), 0.10) << text;

    // A correction of one recognised word: the text the delivery and the modes use carries it.
    const auto words = vocabulary::learning::tokenize(text);
    ASSERT_FALSE(words.empty()) << text;
    const std::string heard = words.back().raw;
    auto processed = vocabulary::processing::apply(text, vocabulary::Vocabulary{{}, {{heard, "CORRECTED"}}, {}});
    ASSERT_TRUE(processed);
    const std::string corrected = vocabulary::processing::render(*processed);
    EXPECT_NE(corrected.find("CORRECTED"), std::string::npos) << text << " -> " << corrected;
    EXPECT_EQ(vocabulary::scope::words(corrected).back(), "corrected") << corrected;
}

}  // namespace
}  // namespace shell
