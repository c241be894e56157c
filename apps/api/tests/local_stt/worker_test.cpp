// The saved-audio flow against the real speech worker: flite speech in each container, through
// the local provider built from the environment, to a transcript.
#include "local_stt/client.h"
#include "local_stt/errors.h"
#include "http_client/client.h"
#include "local_stt/inference.h"
#include "local_stt/mixed.h"
#include "dictation_audio/wav.h"
#include "local_stt/silence.h"
#include "scratch_dir.h"
#include "support.h"
#include "worker_launch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <regex>

namespace {

using namespace local_stt::testing;
using platform::testing::ScratchDir;
using platform::testing::file_content;

const std::string sentence = "please send the quarterly report to the finance team before friday";

class SavedAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ScratchDir("local-stt-worker");
        worker = new std::optional<RunningWorker>(start_worker(SPEECH_WORKER, SPEECH_MODEL, dir->path() / "models", std::nullopt));
    }
    static void TearDownTestSuite() {
        delete worker;
        delete dir;
    }
    void SetUp() override {
        ASSERT_TRUE(*worker) << "the speech worker did not start";
        ASSERT_TRUE((*worker)->wait_loaded(std::chrono::seconds(30))) << (*worker)->log;
    }

    providers::ProviderHandle provider() {
        auto env = worker_environment(**worker, dir->path() / "models");
        env.set("TAMBLE_LOCAL_STT_TIMEOUT_SECONDS", "60");
        return local_stt::Client::build(env, std::nullopt).front();
    }

    static ScratchDir* dir;
    static std::optional<RunningWorker>* worker;
    rt::Runtime runtime{2};
};
ScratchDir* SavedAudio::dir = nullptr;
std::optional<RunningWorker>* SavedAudio::worker = nullptr;

TEST_F(SavedAudio, EveryContainerIsTranscribedWithinTenPercentWordErrors) {
    const auto wav = dir->path() / "sentence.wav";
    ASSERT_TRUE(speak(sentence, wav));
    struct Case {
        std::string extension, mime, ffmpeg_args;
    };
    const Case cases[] = {{"wav", "audio/wav", ""}, {"mp3", "audio/mpeg", "-c:a libmp3lame"}, {"flac", "audio/flac", ""},
                          {"ogg", "audio/ogg", "-c:a libvorbis"}};
    auto local = provider();
    for (const auto& c : cases) {
        auto file = wav;
        if (c.extension != "wav") {
            file = dir->path() / ("sentence." + c.extension);
            const std::string command = "ffmpeg -nostdin -v error -y -i '" + wav.string() + "' " + c.ffmpeg_args + " '" + file.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        auto audio = std::make_shared<const recordings::OpenedAudio>(opened(file, c.mime));
        auto transcript = run(runtime, local->transcribe(audio, local_options()));
        ASSERT_TRUE(transcript) << c.extension << ": " << transcript.error().message;
        const std::string& raw = transcript->raw_text;
        EXPECT_LE(word_error_rate(sentence, raw), 0.10) << c.extension << ": " << raw;
        // Written as a sentence: a capital first, a full stop last.
        ASSERT_FALSE(raw.empty()) << c.extension;
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(raw.front()))) << c.extension << ": " << raw;
        EXPECT_EQ(raw.back(), '.') << c.extension << ": " << raw;
        EXPECT_EQ(transcript->execution_location, providers::ExecutionLocation::self_hosted_server);
        EXPECT_EQ(transcript->selection, local_options().selection);
        // The flow's own health probe counts; it is recent only for a while, so it is read at once.
        if (c.extension == "wav") {
            EXPECT_TRUE(local->status().available);
        }
    }
}

TEST_F(SavedAudio, MixedLanguageGoesWindowByWindowAndLongSilenceIsTrimmed) {
    const auto wav = dir->path() / "parts.wav";
    ASSERT_TRUE(speak(sentence, wav));
    std::string bytes = file_content(wav);
    auto audio_wav = dictation_audio::read_wav(bytes);
    ASSERT_TRUE(audio_wav);
    const std::string speech(reinterpret_cast<const char*>(audio_wav->pcm.data()), audio_wav->pcm.size());
    // 7 s of silence between two copies of the sentence.
    const auto joined = dir->path() / "joined.wav";
    write_file(joined, wav_file(speech + silence(224'000) + speech, 16'000, 1));
    auto audio = std::make_shared<const recordings::OpenedAudio>(opened(joined, "audio/wav"));
    auto options = local_options();
    options.input_language = providers::InputLanguage::mixed;
    auto transcript = run(runtime, provider()->transcribe(audio, options));
    ASSERT_TRUE(transcript) << transcript.error().message;
    EXPECT_LE(word_error_rate(sentence + " " + sentence, transcript->raw_text), 0.10) << transcript->raw_text;
    auto figures = local_stt::silence::take_preparation(audio->metadata.id);
    ASSERT_TRUE(figures);
    // The pause, with the quiet ends of the spoken copies, loses all but half a second at each end.
    EXPECT_GE(figures->input_bytes - figures->output_bytes, 224'000u - 32'000u);
}

TEST_F(SavedAudio, PreparedCopyIsTrimmedBesideTheRecordingAndRemovedAfterwards) {
    const auto wav = dir->path() / "prepared.wav";
    ASSERT_TRUE(speak(sentence, wav));
    const std::string bytes = file_content(wav);
    auto parsed = dictation_audio::read_wav(bytes);
    const std::string speech(reinterpret_cast<const char*>(parsed->pcm.data()), parsed->pcm.size());
    const auto folder = dir->path() / "recording";
    std::filesystem::create_directories(folder);
    write_file(folder / "audio", bytes);
    write_file(folder / "prepared.pcm", speech + silence(200'000));
    auto opened_audio = opened(folder / "audio", "audio/wav");
    opened_audio.prepared = recordings::PreparedAudio{folder / "prepared.pcm", speech.size() + 200'000};
    auto audio = std::make_shared<const recordings::OpenedAudio>(opened_audio);
    auto transcript = run(runtime, provider()->transcribe(audio, local_options()));
    ASSERT_TRUE(transcript) << transcript.error().message;
    EXPECT_LE(word_error_rate(sentence, transcript->raw_text), 0.10) << transcript->raw_text;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().rfind(".inference-", 0), std::string::npos) << entry.path();
    // The saved audio must still be there even when the prepared copy is.
    std::filesystem::remove(folder / "audio");
    auto gone = run(runtime, provider()->transcribe(audio, local_options()));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Saved audio is missing or unreadable.");
}

TEST_F(SavedAudio, UnreachableWorkerAnswersWithTheExternalText) {
    limits::setting::MapEnvironment env{{"TAMBLE_LOCAL_STT_URL", "http://127.0.0.1:1/inference"},
                                        {"TAMBLE_LOCAL_STT_MODEL", "whisper-tiny"},
                                        {"TAMBLE_LOCAL_STT_MODEL_PATH", "/usr/bin/env"},
                                        {"TAMBLE_LOCAL_STT_FFMPEG", "/usr/bin/env"}};
    const auto wav = dir->path() / "x.wav";
    write_file(wav, wav_file(tone(32'000), 16'000, 1));
    auto local = local_stt::Client::build(env, std::nullopt).front();
    auto result = run(runtime, local->transcribe(std::make_shared<const recordings::OpenedAudio>(opened(wav, "audio/wav")), local_options()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, local_stt::unreachable_message);
    EXPECT_TRUE(result.error().retryable);
    EXPECT_FALSE(local->status().available);
}

// One exchange with the worker, as the engine's HTTP client makes it; status 0 when none came.
http_client::Response exchange(rt::Runtime& runtime, std::string url, std::optional<std::string> wav, bool preview = false) {
    http_client::Request r;
    r.method = "POST";
    r.url = std::move(url);
    if (wav) {
        r.form = std::vector<http_client::FormField>{{"file", std::move(*wav), "recording.wav", "audio/wav"},
                                                         {"language", "en", "", ""},
                                                         {"response_format", "json", "", ""},
                                                         {"tamble_preview", preview ? "true" : "false", "", ""}};
    } else {
        r.empty_body = true;
    }
    r.body_limit = 1 << 20;
    r.read_body_on_error_status = true;
    auto answer = rt::block_on(runtime, http_client::perform(std::move(r)));
    return answer ? *answer : http_client::Response{};
}

std::size_t occurrences(const std::string& log, std::string_view line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    return n;
}

TEST_F(SavedAudio, FinalizeEndsAPreviewStillWaitingForTheDecoder) {
    RunningWorker& w = **worker;
    const auto wav = dir->path() / "waiting.wav";
    ASSERT_TRUE(speak(sentence, wav));
    const std::string bytes = file_content(wav);
    auto parsed = dictation_audio::read_wav(bytes);
    ASSERT_TRUE(parsed);
    const std::string speech(reinterpret_cast<const char*>(parsed->pcm.data()), parsed->pcm.size());
    std::string long_pcm;
    while (long_pcm.size() < 20 * 32'000) long_pcm += speech;
    const std::string long_wav = local_stt::mixed::wav_window(long_pcm);

    w.read_log(std::chrono::milliseconds(10));
    const std::size_t finals = occurrences(w.log, "speech worker: final decode started");
    const std::size_t previews = occurrences(w.log, "speech worker: preview received");
    // A long final decode holds the decoder while the preview arrives behind it.
    auto final_run = std::async(std::launch::async, [&] { return exchange(runtime, w.url(), long_wav); });
    ASSERT_TRUE(w.wait_for_line("speech worker: final decode started", finals + 1, std::chrono::seconds(60))) << w.log;
    auto preview = std::async(std::launch::async, [&] { return exchange(runtime, w.url(), bytes, true); });
    ASSERT_TRUE(w.wait_for_line("speech worker: preview received", previews + 1, std::chrono::seconds(60))) << w.log;
    auto notice = exchange(runtime, w.url("/tamble/finalize"), std::nullopt);
    EXPECT_EQ(notice.status, 204);
    ASSERT_NE(final_run.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the final decode ended before the notice; the preview was not waiting";
    EXPECT_EQ(final_run.get().status, 200);
    // The notice came before the preview's decode began, and still ended it.
    EXPECT_EQ(preview.get().status, 503);

    // A notice ends only what arrived before it: the next preview is recognised.
    auto later = exchange(runtime, w.url(), bytes, true);
    EXPECT_EQ(later.status, 200) << later.body;
    EXPECT_NE(later.body.find("\"text\":\""), std::string::npos) << later.body;
}

TEST(WorkerIdentity, FreshValuesOfTheRightForm) {
    const auto a = local_stt::WorkerIdentity::generate(), b = local_stt::WorkerIdentity::generate();
    const std::regex hex64("[0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(a.capability, hex64));
    EXPECT_TRUE(std::regex_match(a.instance_id, hex64));
    EXPECT_NE(a.capability, a.instance_id);
    EXPECT_NE(a.capability, b.capability);
    EXPECT_EQ(a.stdin_bytes().size(), 130u);
}

}  // namespace
