// Through the in-process API: a recording of flite speech is uploaded, a transcription job is
// created, the job worker hands it to the local provider, which sends it to the speech worker
// named by TAMBLE_LOCAL_STT_URL, and the job succeeds with the sentence.
#include "../jobs/in_process_api.h"
#include "local_stt/client.h"
#include "support.h"
#include "worker_launch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace local_stt::testing;

const std::string uploaded_sentence = "the train to london leaves from platform nine at noon";

class ApiEndToEnd : public api_test::ApiTest {};

TEST_F(ApiEndToEnd, UploadedRecordingsOfEveryContainerAreTranscribedByTheLocalWorker) {
    auto worker_process = start_worker(SPEECH_WORKER, SPEECH_MODEL, scratch_.path() / "models", std::nullopt);
    ASSERT_TRUE(worker_process);
    ASSERT_TRUE(worker_process->wait_loaded(std::chrono::seconds(30)));
    auto env = worker_environment(*worker_process, scratch_.path() / "models");

    start_api(local_stt::Client::build(env, std::nullopt), env);

    const auto wav = scratch_.path() / "spoken.wav";
    ASSERT_TRUE(speak(uploaded_sentence, wav));
    struct Case {
        std::string extension, mime, ffmpeg_args;
    };
    const Case cases[] = {{"wav", "audio/wav", ""}, {"mp3", "audio/mpeg", "-c:a libmp3lame"}, {"flac", "audio/flac", ""},
                          {"ogg", "audio/ogg", "-c:a libvorbis"}};
    for (const auto& c : cases) {
        auto file = wav;
        if (c.extension != "wav") {
            file = scratch_.path() / ("spoken." + c.extension);
            const std::string command = "ffmpeg -nostdin -v error -y -i '" + wav.string() + "' " + c.ffmpeg_args + " '" + file.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        const std::string audio = recordings_test::get(file);
        auto metadata = upload_recording(audio, c.mime);
        ASSERT_TRUE(metadata) << c.extension;
        auto job_id = create_job(metadata->id, local_options());
        ASSERT_TRUE(job_id) << c.extension;
        const nlohmann::json job = job_when_ended(*job_id);
        ASSERT_EQ(job["status"]["state"], "succeeded") << c.extension << ": " << job.dump();
        const std::string text = job["status"]["result"]["transcript"]["raw_text"].get<std::string>();
        EXPECT_LE(word_error_rate(uploaded_sentence, text), 0.10) << c.extension << ": " << text;
    }
}

}  // namespace
