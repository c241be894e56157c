// Dictation as a user does it, end to end: the real program in this process on a fresh data root
// with its default local engine, on the display and the sound server of scripts/test. A GTK entry
// of another process has the focus and owns the clipboard; xdotool presses the recording shortcut
// through the X server while flite's speech goes into "Test Mic" in real time; the main page drives
// the capture, the job and the delivery, and the text must arrive in the entry with the clipboard
// given back. The shortcut grab, the focus and the microphone are one each, so these run alone.
#include "dictation_entry_support.h"
#include "pulse_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using local_stt::testing::word_error_rate;

// Sentences the bundled English model hears right in flite's voice.
const std::string first_sentence = "please send the quarterly report to the finance team before friday";
const std::string second_sentence = "we need to schedule a meeting with the new client next week";

constexpr std::size_t dictation_wav_header_bytes = 80;

// A local port nothing listens on: bound by the system, then let go.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Empties "Test Mic"'s FIFO. While no one records, the sound server leaves it unread, so what an
// earlier case said after its dictation ended would open the next case's recording.
void forget_earlier_speech(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

class DictationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_NEED_DISPLAY();
        if (!std::getenv("SORVANE_TEST_MIC_FIFO")) {
            if (platform::testing::pulse_promised()) FAIL() << "scripts/test-audio named no FIFO for \"Test Mic\"";
            GTEST_SKIP() << "no \"Test Mic\" to speak into (run under scripts/test-audio)";
        }
        ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v flite >/dev/null"), 0)
            << "xdotool or flite is missing";
        lease = std::make_unique<platform::testing::TestMicLease>();
        ASSERT_FALSE(lease->fifo().empty()) << "the lease on \"Test Mic\" could not be taken";
        forget_earlier_speech(lease->fifo());
        mic = std::make_unique<gui::LiveMicrophone>(lease->fifo());
        desk = std::make_unique<gui::DictationDesk>(SORVANE_PROGRAM);
        desk->release_every_key();
    }
    void TearDown() override {
        if (desk) desk->release_every_key();
        desk.reset();
        mic.reset();
        lease.reset();
    }

    // The program started and its page reporting, with the entry window focused over it.
    void start(const gui::DictationDesk::Launch& how = {}, bool engine_ready = true) {
        const auto failure = desk->launch(how);
        ASSERT_TRUE(failure.empty()) << failure;
        // A fresh root: the program sets up its bundled model itself, and the page follows.
        if (engine_ready) {
            ASSERT_TRUE(desk->wait([&] { return desk->engine_ready(); }, 180s))
                << "the local worker never became ready\n" << desk->engine_state();
            ASSERT_TRUE(desk->wait([&] { return desk->transcription_ready(); }, 30s))
                << "the page never became ready to transcribe\n" << desk->engine_state();
        }
        const auto opened = desk->open_entry(DICTATION_ENTRY_HELPER);
        ASSERT_TRUE(opened.empty()) << opened;
        ASSERT_TRUE(mic->working()) << "\"Test Mic\" could not be fed";
    }

    std::vector<std::int16_t> speech(const std::string& sentence) {
        auto samples = gui::spoken(sentence, desk->root());
        if (!samples) ADD_FAILURE() << "flite wrote no 16 kHz mono speech for \"" << sentence << "\"";
        return samples ? *samples : std::vector<std::int16_t>();
    }

    // Holds the recording shortcut while the sentence is spoken; the session it started.
    std::string hold_and_say(const std::vector<std::int16_t>& samples, const std::string& previous = {}) {
        if (!desk->keys("xdotool keydown ctrl+shift+F9")) ADD_FAILURE() << "xdotool could not press the shortcut";
        const auto session = desk->wait_capturing(previous);
        if (session.empty()) {
            ADD_FAILURE() << "no session started capturing:\n" << desk->reports_text();
            return {};
        }
        EXPECT_TRUE(desk->say(*mic, samples)) << "the speech was not fed in time";
        EXPECT_TRUE(desk->keys("xdotool keyup F9 shift ctrl"));
        return session;
    }

    // Toggle mode: one press starts, the sentence is spoken, the next press stops.
    std::string toggle_and_say(const std::vector<std::int16_t>& samples, const std::string& previous = {}) {
        EXPECT_TRUE(desk->keys("xdotool key ctrl+shift+F9"));
        const auto session = desk->wait_capturing(previous);
        if (session.empty()) {
            ADD_FAILURE() << "no session started capturing:\n" << desk->reports_text();
            return {};
        }
        EXPECT_TRUE(desk->say(*mic, samples)) << "the speech was not fed in time";
        EXPECT_TRUE(desk->keys("xdotool key ctrl+shift+F9"));
        return session;
    }

    // Waits for the session to reach `state`; its report then.
    nlohmann::json settled_as(const std::string& session, const std::string& state, std::chrono::seconds limit = 180s) {
        desk->wait([&] { return gui::text_of(desk->report_of(session), "state") == state; }, limit);
        return desk->report_of(session);
    }

    // The session ended in success with a job that has succeeded on the sentence; the job's text.
    std::string expect_succeeded(const std::string& session, const std::string& sentence) {
        if (session.empty()) return {};
        const auto report = settled_as(session, "success");
        EXPECT_EQ(gui::text_of(report, "state"), "success")
            << desk->reports_text() << "the recorder says "
            << gui::invoke_in(desk->main_window(), "capture_status", nlohmann::json::object()).dump()
            << "\nthe recording: " << gui::invoke_in(desk->main_window(), "capture_get", {{"id", session}}).dump();
        const auto job = desk->job(gui::text_of(report, "job_id"));
        EXPECT_TRUE(job.is_object()) << report.dump();
        if (!job.is_object()) return {};
        EXPECT_EQ(job["status"]["state"], "succeeded") << job.dump();
        const auto text = job["status"]["result"]["transcript"].value("raw_text", "");
        EXPECT_LE(word_error_rate(sentence, text), 0.10) << job.dump();
        return text;
    }

    // A dictation left behind by a newer one is no longer the page's session, so its snapshot stays
    // where it was: its job, read from the API until it has ended, must have succeeded on the
    // sentence. The job's text.
    std::string expect_job_succeeded(const std::string& job_id, const std::string& sentence) {
        if (job_id.empty()) return {};
        nlohmann::json job;
        desk->wait(
            [&] {
                job = desk->job(job_id);
                const auto state = job.is_object() ? gui::text_of(job["status"], "state") : std::string();
                if (state == "succeeded" || state == "failed") return true;
                desk->pass(500ms);
                return false;
            },
            180s);
        EXPECT_TRUE(job.is_object()) << job_id;
        if (!job.is_object()) return {};
        EXPECT_EQ(job["status"]["state"], "succeeded") << job.dump();
        const auto text = job["status"]["result"]["transcript"].value("raw_text", "");
        EXPECT_LE(word_error_rate(sentence, text), 0.10) << job.dump();
        return text;
    }

    // What the user copied is on the clipboard again.
    void expect_clipboard_given_back() {
        std::string clipboard;
        EXPECT_TRUE(desk->wait([&] { return (clipboard = desk->clipboard()) == gui::copied_marker; }, 15s))
            << "the clipboard holds \"" << clipboard << "\"";
    }

    // The delivered dictation: the job succeeded, the entry holds the sentence and the clipboard
    // what the user copied.
    void expect_delivered(const std::string& session, const std::string& sentence) {
        ASSERT_FALSE(session.empty());
        expect_succeeded(session, sentence);
        ASSERT_TRUE(desk->wait([&] { return !desk->typed().empty(); }, 20s)) << "nothing arrived in the entry";
        EXPECT_LE(word_error_rate(sentence, desk->typed()), 0.10) << "typed: " << desk->typed();
        expect_clipboard_given_back();
    }

    // Nothing arrives in the entry for a while after the session settled, and the clipboard is
    // the user's.
    void expect_nothing_pasted() {
        desk->pass(2s);
        EXPECT_EQ(desk->typed(), "") << "pasted after all";
        EXPECT_EQ(desk->clipboard(), gui::copied_marker);
    }

    fs::path native_audio(const std::string& session) {
        return desk->program().settled().data_dir / "native-recordings" / session / "audio.wav";
    }

    // The first-run guide's step on show; empty when the guide is not open.
    std::string guide_step() {
        return gui::text_of(gui::evaluate_in(desk->main_window(),
                                             "const shown = document.querySelector('.guide-step[aria-current=\"step\"]');"
                                             "return { step: shown && !shown.closest('[hidden]') ? shown.dataset.step : '' };"),
                            "step");
    }
    // The guide's way on: the label of its Continue button when it is enabled, else empty.
    std::string guide_way_on() {
        return gui::text_of(gui::evaluate_in(desk->main_window(),
                                             "const next = document.querySelector('.guide-continue');"
                                             "return { label: next && !next.disabled ? next.textContent : '' };"),
                            "label");
    }
    // Clicks Continue on `step` once it lets the user on, and waits for the step after it.
    void continue_from(const std::string& step, const std::string& following, std::chrono::seconds limit = 30s) {
        ASSERT_TRUE(desk->wait([&] { return guide_step() == step && !guide_way_on().empty(); }, limit))
            << "the guide is at \"" << guide_step() << "\" and offers \"" << guide_way_on() << "\"\n"
            << gui::evaluate_in(desk->main_window(), "return document.body.innerText.slice(0, 800);").dump();
        gui::evaluate_in(desk->main_window(), "document.querySelector('.guide-continue').click(); return null;");
        ASSERT_TRUE(desk->wait([&] { return guide_step() == following; }, 10s)) << "still at " << guide_step();
    }

    std::unique_ptr<platform::testing::TestMicLease> lease;
    std::unique_ptr<gui::LiveMicrophone> mic;
    std::unique_ptr<gui::DictationDesk> desk;
};

TEST_F(DictationEndToEnd, a_held_shortcut_dictates_into_the_focused_entry) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto samples = speech(first_sentence);
    ASSERT_FALSE(samples.empty());
    const auto session = hold_and_say(samples);
    expect_delivered(session, first_sentence);
}

TEST_F(DictationEndToEnd, in_toggle_mode_one_press_starts_and_the_next_stops) {
    ASSERT_NO_FATAL_FAILURE(start({.toggle = true}));
    const auto samples = speech(first_sentence);
    ASSERT_FALSE(samples.empty());
    const auto session = toggle_and_say(samples);
    expect_delivered(session, first_sentence);
}

TEST_F(DictationEndToEnd, the_cancel_shortcut_mid_speech_pastes_nothing_and_discards_the_audio) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto samples = speech(first_sentence);
    ASSERT_FALSE(samples.empty());
    ASSERT_TRUE(desk->keys("xdotool keydown ctrl+shift+F9"));
    const auto session = desk->wait_capturing({});
    ASSERT_FALSE(session.empty()) << desk->reports_text();
    // Half the sentence, then the cancel shortcut with the recording shortcut still held.
    mic->say(samples);
    const auto half = mic->fed() + samples.size() / 2;
    ASSERT_TRUE(desk->wait([&] { return mic->fed() >= half; }, 20s));
    ASSERT_TRUE(desk->keys("xdotool keydown F10 keyup F10"));
    const auto canceled = settled_as(session, "canceled", 30s);
    EXPECT_EQ(gui::text_of(canceled, "state"), "canceled") << desk->reports_text();
    ASSERT_TRUE(desk->keys("xdotool keyup F9 shift ctrl"));
    // The audio goes once the discard has run: the page says so, and the recording is gone.
    EXPECT_TRUE(desk->wait(
        [&] {
            const auto report = desk->report_of(session);
            return gui::text_of(report, "state") == "canceled" && report.value("audio_saved", true) == false;
        },
        30s))
        << desk->reports_text();
    EXPECT_FALSE(fs::exists(native_audio(session))) << native_audio(session);
    EXPECT_TRUE(gui::invoke_in(desk->main_window(), "capture_get", {{"id", session}}).is_null());
    EXPECT_TRUE(desk->job_of(session).empty()) << desk->reports_text();
    expect_nothing_pasted();
}

TEST_F(DictationEndToEnd, an_unreachable_worker_pastes_nothing_and_keeps_the_audio) {
    const int port = closed_port();
    ASSERT_GT(port, 0);
    // The user points the local engine at a worker of their own and selects the model it serves,
    // but nothing answers at that address.
    ASSERT_NO_FATAL_FAILURE(
        start({.stt_url = "http://127.0.0.1:" + std::to_string(port) + "/inference"}, /*engine_ready=*/false));
    const auto selected = desk->select_local_model(gui::DictationDesk::external_model);
    ASSERT_TRUE(selected.empty()) << selected;
    ASSERT_TRUE(desk->wait([&] { return desk->transcription_ready(); }, 60s))
        << "the page never took the external worker's model\n" << desk->engine_state();
    const auto samples = speech(first_sentence);
    ASSERT_FALSE(samples.empty());
    const auto session = hold_and_say(samples);
    ASSERT_FALSE(session.empty());
    const auto failed = settled_as(session, "error", 180s);
    ASSERT_EQ(gui::text_of(failed, "state"), "error") << desk->reports_text();
    EXPECT_EQ(failed["audio_saved"], true) << failed.dump();
    EXPECT_EQ(gui::text_of(failed, "error_code"), "provider_unavailable") << failed.dump();
    // The job tried the worker and says it could not be reached.
    const auto job = desk->job(desk->job_of(session));
    ASSERT_TRUE(job.is_object()) << desk->reports_text();
    EXPECT_EQ(job["status"]["state"], "failed") << job.dump();
    EXPECT_NE(job["status"]["error"].value("message", "").find("could not be reached"), std::string::npos) << job.dump();
    // The recording stays in the history with all it heard.
    std::error_code ignored;
    EXPECT_GE(fs::file_size(native_audio(session), ignored), dictation_wav_header_bytes + samples.size())
        << native_audio(session);
    const auto kept = gui::invoke_in(desk->main_window(), "capture_get", {{"id", session}});
    ASSERT_TRUE(kept.is_object()) << kept.dump();
    EXPECT_GT(kept.value("byte_length", std::uint64_t{0}), dictation_wav_header_bytes) << kept.dump();
    expect_nothing_pasted();
}

TEST_F(DictationEndToEnd, a_dictation_started_while_the_first_is_transcribed_delivers_both_in_order) {
    ASSERT_NO_FATAL_FAILURE(start({.toggle = true}));
    const auto first = speech(first_sentence);
    const auto second = speech(second_sentence);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const auto first_session = toggle_and_say(first);
    ASSERT_FALSE(first_session.empty());
    // The next press comes as soon as the first dictation has its job.
    ASSERT_TRUE(desk->wait([&] { return !desk->job_of(first_session).empty(); }, 60s)) << desk->reports_text();
    const auto first_state = gui::text_of(desk->report_of(first_session), "state");
    const auto second_session = toggle_and_say(second, first_session);
    ASSERT_FALSE(second_session.empty());
    const auto first_text = expect_job_succeeded(desk->job_of(first_session), first_sentence);
    const auto second_text = expect_succeeded(second_session, second_sentence);
    ASSERT_FALSE(first_text.empty());
    ASSERT_FALSE(second_text.empty());
    // Both texts, the first before the second, each pasted once.
    EXPECT_TRUE(desk->wait([&] { return desk->typed().size() >= first_text.size() + second_text.size(); }, 20s))
        << "typed: " << desk->typed();
    const auto first_at = desk->typed().find(first_text);
    const auto second_at = desk->typed().find(second_text, first_at == std::string::npos ? 0 : first_at + first_text.size());
    EXPECT_NE(first_at, std::string::npos) << desk->typed();
    EXPECT_NE(second_at, std::string::npos) << desk->typed();
    EXPECT_EQ(desk->typed().size(), first_text.size() + second_text.size())
        << "typed: " << desk->typed() << "\nthe first was " << first_state << " when the second began";
    expect_clipboard_given_back();
}

// A new user: the guide is open on a fresh root, walks to its practice step, and the dictation
// made with the shortcut in another window both arrives there and lets the guide go on.
TEST_F(DictationEndToEnd, a_new_user_passes_the_guide_s_practice_step_with_a_shortcut_dictation) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(desk->wait([&] { return guide_step() == "welcome"; }, 30s)) << "the guide did not open on a fresh root";
    ASSERT_NO_FATAL_FAILURE(continue_from("welcome", "voice"));
    ASSERT_NO_FATAL_FAILURE(continue_from("voice", "engine"));
    // The engine step holds the user back until they have chosen a model that is ready: the
    // bundled one, already on this computer.
    ASSERT_TRUE(desk->wait(
        [&] {
            return gui::evaluate_in(desk->main_window(),
                                    "const use = [...document.querySelectorAll('.guide button')]"
                                    ".find((b) => b.textContent === 'Use this model' && !b.disabled);"
                                    "if (!use) return false; use.click(); return true;") == true;
        },
        60s))
        << gui::evaluate_in(desk->main_window(), "return document.body.innerText.slice(0, 800);").dump();
    ASSERT_NO_FATAL_FAILURE(continue_from("engine", "chord", 120s));
    ASSERT_NO_FATAL_FAILURE(continue_from("chord", "practice"));
    EXPECT_EQ(guide_way_on(), "") << "the practice step let the user on before any dictation";

    // The guide stays behind the entry, which has the focus again.
    const auto refocused = desk->focus_entry();
    ASSERT_TRUE(refocused.empty()) << refocused;
    const auto samples = speech(first_sentence);
    ASSERT_FALSE(samples.empty());
    const auto session = hold_and_say(samples);
    expect_delivered(session, first_sentence);
    EXPECT_TRUE(desk->wait([&] { return guide_way_on() == "Continue"; }, 30s))
        << "the practice step did not pass; it offers \"" << guide_way_on() << "\"";
    ASSERT_NO_FATAL_FAILURE(continue_from("practice", "ready"));
    const auto shown = gui::evaluate_in(desk->main_window(), "return document.body.innerText;");
    EXPECT_NE(shown.get<std::string>().find("Your first dictation came back"), std::string::npos) << shown.dump();
}

}  // namespace
}  // namespace shell
