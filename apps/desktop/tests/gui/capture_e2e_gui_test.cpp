// A dictation from the microphone to the transcript, end to end: a real program in this process,
// on the display and the sound server of scripts/test, driven from its main page. The test speaks
// a flite sentence into "Test Mic" in real time while the page records with the capture commands
// and watches the live preview; then the page imports the recording and has the local API
// transcribe it with the bundled pocketsphinx model.
#include "gui_support.h"
#include "pulse_support.h"
#include "scratch_dir.h"
#include "shell/program.h"

#include "../../../api/tests/local_stt/worker_launch.h"
#include "base/uuid.h"
#include "jobs/records.h"
#include "json_records/envelope.h"
#include "json_records/records.h"
#include "latency/trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace shell {
namespace {

using platform::testing::ScratchDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string e2e_sentence = "the train to london leaves from platform nine at noon";
constexpr std::size_t e2e_wav_header_bytes = 80;

jobs::TranscriptionOptions e2e_local_options() {
    jobs::TranscriptionOptions options;
    options.selection = providers::ModelSelection{providers::ProviderId::local, "pocketsphinx-en-us"};
    return options;
}

// The marks of the recording's latency trace, in order.
std::vector<std::string> e2e_marks(const base::Uuid& id) {
    std::vector<std::string> marks;
    latency::trace_table().read(id, [&](const latency::LatencyTrace& trace) {
        for (const auto& event : trace.events) marks.emplace_back(event.stage);
    });
    return marks;
}

std::ptrdiff_t e2e_position(const std::vector<std::string>& marks, std::string_view mark) {
    const auto found = std::find(marks.begin(), marks.end(), mark);
    return found == marks.end() ? -1 : found - marks.begin();
}

class CaptureEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gui::have_display()) return;
        gui::clear_tamble_variables();
        ::setenv("SORVANE_ERRORS_TO_STDERR", "1", 1);
        root = new ScratchDir("sorvane-capture-e2e");
        // Installed as the program is: the speech runtime and its bundled model lie beside it.
        Program::Options options;
        options.executable_folder = fs::path(SORVANE_PROGRAM).parent_path();
        auto started = Program::start({"--user-root", root->path().string()}, options);
        if (!started) {
            setup_failure = "the program did not start: exit code " + std::to_string(started.error());
            return;
        }
        program = started->release();
        if (auto done = program->setup(); !done) {
            setup_failure = "the setup step failed: exit code " + std::to_string(done.error());
            return;
        }
        if (!gui::pump_until([] {
                return evaluate("return document.readyState === 'complete' && document.body.dataset.ready === 'true';") ==
                       true;
            }))
            setup_failure = "the main page never became ready";
    }
    static void TearDownTestSuite() {
        delete program;
        program = nullptr;
        delete root;
        root = nullptr;
        ::unsetenv("SORVANE_ERRORS_TO_STDERR");
    }
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        if (!setup_failure.empty()) FAIL() << setup_failure;
        if (!std::getenv("SORVANE_TEST_MIC_FIFO")) {
            if (platform::testing::pulse_promised()) FAIL() << "scripts/test-audio named no FIFO for \"Test Mic\"";
            GTEST_SKIP() << "no \"Test Mic\" to speak into (run under scripts/test-audio)";
        }
    }
    void TearDown() override {
        if (feeder.joinable()) feeder.join();
    }

    // The result of an async function body in the main page, as parsed JSON; a failed script is a
    // string beginning with "error: ".
    static nlohmann::json evaluate(std::string body) {
        return gui::evaluate_in(program->app().shell->find_window("main"), std::move(body));
    }

    // A command invoked by the main page: its value, or {"refused": text}.
    static nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
        return gui::invoke_in(program->app().shell->find_window("main"), command, args);
    }

    // The page's fetch of the local API: {status, body} with the body parsed.
    static nlohmann::json fetch(const std::string& method, const std::string& path, const std::string& body = {}) {
        return gui::fetch_in(program->app().shell->find_window("main"), method, path, body);
    }

    static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
        return gui::eventually(done, limit);
    }

    static inline ScratchDir* root = nullptr;
    static inline Program* program = nullptr;
    static inline std::string setup_failure;
    std::thread feeder;
    std::atomic<bool> fed_done{false};
    std::atomic<bool> fed{false};
};

TEST_F(CaptureEndToEnd, a_sentence_spoken_into_the_microphone_is_previewed_recorded_and_transcribed) {
    const auto spoken_wav = root->path() / "spoken.wav";
    ASSERT_TRUE(local_stt::testing::speak(e2e_sentence, spoken_wav));
    const auto spoken = gui::wav_samples(gui::file_bytes(spoken_wav));
    ASSERT_TRUE(spoken && !spoken->empty()) << "flite wrote no 16 kHz mono speech";

    // A fresh installation: the bundled model is set up by the program itself; the page waits for
    // the setup status to show the worker ready, as the setup page does.
    nlohmann::json setup;
    ASSERT_TRUE(eventually(
        [&] {
            setup = fetch("GET", "/api/v1/setup");
            return setup["body"]["data"]["runtime"]["worker"].value("state", "") == "ready";
        },
        90s))
        << setup.dump();

    platform::testing::TestMicLease mic;
    ASSERT_FALSE(mic.fifo().empty()) << "the lease on \"Test Mic\" could not be taken";
    const auto id = base::Uuid::random_v4();
    const std::string id_text = id.to_string();
    ASSERT_EQ(evaluate(R"(
        window.e2ePreviews = [];
        await window.sorvane.event.listen('tamble-preview', (event) => window.e2ePreviews.push(event.payload));
        return true;)"),
              true);
    const auto started = invoke("capture_start", {{"id", id_text}, {"language", "en"}});
    ASSERT_TRUE(started.is_object() && started.value("active", false)) << started.dump();
    ASSERT_EQ(started["id"], id_text);
    const auto options = nlohmann::json::parse(json_records::to_compact(e2e_local_options()));
    const auto preview = invoke("capture_preview_start", {{"id", id_text}, {"options", options}});
    ASSERT_TRUE(preview.is_null()) << preview.dump();

    // The sentence, in real time; the main loop runs meanwhile, so the page hears its previews.
    feeder = std::thread([this, fifo = mic.fifo(), samples = *spoken] {
        fed = platform::testing::feed_in_real_time(fifo, samples);
        fed_done = true;
    });
    ASSERT_TRUE(gui::pump_until([&] { return fed_done.load(); }, 60s));
    feeder.join();
    ASSERT_TRUE(fed.load()) << "feeding \"Test Mic\" failed";

    // Every fed sample is counted by a commit before the stop.
    const std::uint64_t fed_bytes = e2e_wav_header_bytes + 2 * spoken->size();
    nlohmann::json status;
    EXPECT_TRUE(eventually(
        [&] {
            status = invoke("capture_status", nlohmann::json::object());
            return status.value("saved_bytes", std::uint64_t{0}) >= fed_bytes;
        },
        20s))
        << "fed " << fed_bytes << " bytes with the header: " << status.dump();

    const auto previews = evaluate("return window.e2ePreviews;");
    ASSERT_TRUE(previews.is_array()) << previews.dump();
    EXPECT_FALSE(previews.empty()) << "no tamble-preview reached the page during the capture";
    const bool some_text = std::any_of(previews.begin(), previews.end(), [](const nlohmann::json& event) {
        return event["text"].is_string() && !event["text"].get<std::string>().empty();
    });
    EXPECT_TRUE(some_text) << previews.dump();
    for (const auto& event : previews) EXPECT_EQ(event["id"], id_text) << event.dump();

    const auto stopped = invoke("capture_stop", nlohmann::json::object());
    ASSERT_TRUE(stopped.is_object()) << stopped.dump();
    EXPECT_EQ(stopped["active"], false) << stopped.dump();
    EXPECT_EQ(stopped["id"], id_text) << stopped.dump();
    EXPECT_TRUE(stopped["error"].is_null()) << stopped.dump();
    EXPECT_EQ(stopped["drain_confirmed"], true) << stopped.dump();

    // The stop handed the live preview over to the early final recognition, which runs to its end.
    // Read before the job exists: a job's start cuts the trace back to its capture stages.
    std::vector<std::string> marks;
    EXPECT_TRUE(eventually(
        [&] {
            marks = e2e_marks(id);
            return e2e_position(marks, "final_ahead_done") >= 0 || e2e_position(marks, "final_ahead_failed") >= 0;
        },
        60s));
    const auto start_at = e2e_position(marks, "final_ahead_start");
    EXPECT_GE(start_at, 0) << ::testing::PrintToString(marks);
    EXPECT_GT(e2e_position(marks, "final_ahead_done"), start_at) << ::testing::PrintToString(marks);
    EXPECT_EQ(e2e_position(marks, "final_ahead_failed"), -1) << ::testing::PrintToString(marks);

    // The recorded audio holds the fed speech unbroken.
    const auto recorded = gui::file_bytes(program->settled().data_dir / "native-recordings" / id_text / "audio.wav");
    ASSERT_GE(recorded.size(), e2e_wav_header_bytes);
    std::vector<std::int16_t> recorded_samples((recorded.size() - e2e_wav_header_bytes) / 2);
    std::memcpy(recorded_samples.data(), recorded.data() + e2e_wav_header_bytes, recorded_samples.size() * 2);
    const auto found = std::search(recorded_samples.begin(), recorded_samples.end(), spoken->begin(), spoken->end());
    EXPECT_TRUE(found != recorded_samples.end()) << "the " << spoken->size() << " fed samples are not one run among the "
                                             << recorded_samples.size() << " recorded";

    const auto imported = invoke("capture_import", {{"id", id_text}});
    ASSERT_TRUE(imported.is_null()) << imported.dump();

    const jobs::TranscriptionRequest request{id, base::Uuid::random_v4(), e2e_local_options(), std::nullopt};
    const auto created = fetch("POST", "/api/v1/transcriptions",
                               json_records::to_compact(json_records::Envelope<jobs::TranscriptionRequest>{
                                   json_records::ApiVersion::v1, request}));
    ASSERT_LT(created.value("status", 0), 300) << created.dump();
    const std::string job_id = created["body"]["data"].value("id", "");
    ASSERT_FALSE(job_id.empty()) << created.dump();
    nlohmann::json job;
    eventually(
        [&] {
            job = fetch("GET", "/api/v1/jobs/" + job_id)["body"]["data"];
            const auto state = job["status"].value("state", "");
            return state == "succeeded" || state == "failed";
        },
        90s);
    ASSERT_EQ(job["status"]["state"], "succeeded") << job.dump();
    const std::string text = job["status"]["result"]["transcript"]["raw_text"];
    EXPECT_LE(local_stt::testing::word_error_rate(e2e_sentence, text), 0.10) << text;
}

}  // namespace
}  // namespace shell
