#include "local_stt/pcm.h"
#include "local_stt/process.h"
#include "scratch_dir.h"
#include "support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace local_stt::testing;
using platform::testing::ScratchDir;
using platform::testing::file_content;

class Conversion : public ::testing::Test {
protected:
    // A converter script that leaves a mark when it runs, then does what the test asks.
    std::filesystem::path converter(const std::string& body) {
        const auto path = dir / "ffmpeg";
        write_file(path, "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    local_stt::Config config(std::filesystem::path ffmpeg, std::uint64_t limit = 64 << 20, int seconds = 10) {
        return local_stt::Config{"http://127.0.0.1/inference", "whisper-tiny", "/m", std::move(ffmpeg), {}, std::chrono::seconds(seconds), limit};
    }
    api::Result<std::string> convert(const recordings::OpenedAudio& audio, const local_stt::Config& c) {
        return run(runtime, local_stt::pcm::convert_saved_audio(audio, c));
    }
    bool converter_ran() const { return std::filesystem::exists(dir / "ran"); }

    ScratchDir dir{"local-stt-pcm"};
    rt::Runtime runtime{2};
};

TEST(ConverterContainer, MimeTypesAndTheirFormats) {
    struct Case {
        std::string mime;
        std::optional<std::string> format;
    };
    const Case cases[] = {{"audio/webm;codecs=opus", "matroska"}, {"  audio/ogg  ", "ogg"}, {"audio/x-m4a", "mov"},
                          {"audio/mpeg", "mp3"},                  {"audio/x-flac", "flac"}, {"AUDIO/WAV", std::nullopt},
                          {"audio/aac", std::nullopt}};
    for (const auto& c : cases) {
        auto f = local_stt::pcm::converter_container(c.mime);
        ASSERT_EQ(f.has_value(), c.format.has_value()) << c.mime;
        if (f) {
            EXPECT_EQ(*f, *c.format);
        } else {
            EXPECT_EQ(f.error().message, "Local transcription does not support this audio container.");
        }
    }
}

TEST_F(Conversion, WavIsDecodedInProcessWithoutTheConverter) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::string mime;
    };
    const Case cases[] = {{48000, 2, "audio/wav"}, {44100, 1, "audio/x-wav"}, {16000, 1, "audio/mpeg"}};
    for (const auto& c : cases) {
        const auto file = dir / "audio";
        write_file(file, wav_file(tone(static_cast<std::size_t>(c.rate) * c.channels * 2, 440, 5000, c.rate * c.channels), c.rate, c.channels));
        auto pcm = convert(opened(file, c.mime), config(converter("exit 1")));
        ASSERT_TRUE(pcm) << pcm.error().message;
        EXPECT_EQ(pcm->size(), 32'000u) << c.rate;  // one second of 16 kHz mono
        EXPECT_FALSE(converter_ran()) << c.rate;
    }
}

TEST_F(Conversion, OtherContentGoesToTheConverterWithTheFixedArguments) {
    const auto file = dir / "audio";
    write_file(file, "RIFF\0\0\0\0");  // too short for the in-process reader
    const auto args = dir / "args";
    auto pcm = convert(opened(file, "audio/wav"),
                       config(converter("printf '%s\\n' \"$@\" > '" + args.string() + "'; env > '" + (dir / "env").string() +
                                        "'; printf 'abcd'")));
    ASSERT_TRUE(pcm) << pcm.error().message;
    EXPECT_EQ(*pcm, "abcd");
    EXPECT_EQ(file_content(args), "-nostdin\n-v\nerror\n-protocol_whitelist\nfile,pipe\n-f\nwav\n-i\n" + std::filesystem::canonical(file).string() +
                                      "\n-vn\n-ar\n16000\n-ac\n1\n-c:a\npcm_s16le\n-f\ns16le\npipe:1\n");
    // The child sees only the temporary-folder variables (the shell adds PWD and the like itself).
    const std::string env = file_content(dir / "env");
    EXPECT_EQ(env.find("PATH=/"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(Conversion, ConverterFailuresBecomeTheirErrors) {
    const auto file = dir / "audio.mp3";
    write_file(file, std::string(200, 'x'));
    struct Case {
        std::string script;
        std::uint64_t limit;
        api::ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"exit 0", 1 << 20, api::ErrorCode::invalid_provider_response, "Local runtime returned malformed or oversized output; saved audio is retained."},
        {"printf abc", 1 << 20, api::ErrorCode::invalid_provider_response, "Local runtime returned malformed or oversized output; saved audio is retained."},
        {"printf abcd; exit 3", 1 << 20, api::ErrorCode::provider_failed, "Audio conversion failed; saved audio is retained for retry."},
        {"head -c 2000 /dev/zero", 1000, api::ErrorCode::unsupported_capability,
         "Audio exceeds the configured local byte limit; retained audio can be segmented or retried with a larger limit."},
    };
    for (const auto& c : cases) {
        auto pcm = convert(opened(file, "audio/mpeg"), config(converter(c.script), c.limit));
        ASSERT_FALSE(pcm) << c.script;
        EXPECT_EQ(pcm.error().code, c.code) << c.script;
        EXPECT_EQ(pcm.error().message, c.message) << c.script;
    }
    auto missing = convert(opened(file, "audio/mpeg"), config("/nonexistent/ffmpeg"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Local ffmpeg runtime could not start.");
    EXPECT_TRUE(missing.error().retryable);
}

TEST_F(Conversion, HangingConverterIsKilledAtTheLimit) {
    const auto file = dir / "audio.mp3";
    write_file(file, std::string(200, 'x'));
    const auto pid_file = dir / "pid";
    const auto start = std::chrono::steady_clock::now();
    auto pcm = convert(opened(file, "audio/mpeg"), config(converter("sleep 60 & echo $! > '" + pid_file.string() + "'; wait"), 1 << 20, 1));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(pcm);
    EXPECT_EQ(pcm.error().code, api::ErrorCode::provider_timeout);
    EXPECT_EQ(pcm.error().message, "Local transcription timed out; saved audio is retained for retry.");
    EXPECT_LT(took, std::chrono::seconds(5));
    // The converter's own child went with its group.
    const std::string sleeper = "/proc/" + std::string(file_content(pid_file).substr(0, file_content(pid_file).find('\n'))) + "/stat";
    for (int i = 0; i < 100 && std::filesystem::exists(sleeper) && file_content(sleeper).find(") Z") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(!std::filesystem::exists(sleeper) || file_content(sleeper).find(") Z") != std::string::npos);
}

TEST_F(Conversion, FileChecksComeBeforeAnyDecoding) {
    const auto file = dir / "audio";
    write_file(file, wav_file(tone(3200), 16000, 1));
    auto audio = opened(file, "audio/wav");
    audio.metadata.byte_length += 1;
    auto mismatch = convert(audio, config(converter("exit 1")));
    EXPECT_EQ(mismatch.error().message, "Saved audio length does not match its metadata.");
    auto too_large = convert(opened(file, "audio/wav"), config(converter("exit 1"), 100));
    EXPECT_EQ(too_large.error().code, api::ErrorCode::unsupported_capability);
    auto gone = opened(file, "audio/wav");
    gone.audio_path = dir / "missing";
    EXPECT_EQ(convert(gone, config(converter("exit 1"))).error().message, "Saved audio is missing or unreadable.");
    auto unsupported = gone;
    unsupported.metadata.mime_type = "audio/aac";
    EXPECT_EQ(convert(unsupported, config(converter("exit 1"))).error().message, "Local transcription does not support this audio container.");
    EXPECT_FALSE(converter_ran());
}

}  // namespace
