#include "local_stt/mixed.h"
#include "local_stt/silence.h"
#include "local_stt/speech.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

using local_stt::mixed::Window;
using namespace local_stt::testing;

std::vector<std::uint64_t> lengths(const std::vector<Window>& windows) {
    std::vector<std::uint64_t> out;
    for (auto [s, e] : windows) out.push_back(e - s);
    return out;
}

TEST(Windows, ToneSplitsAtTheLengthLimits) {
    const std::string pcm = tone(640'000, 300, 8000);
    EXPECT_EQ(lengths(local_stt::mixed::preview_windows(pcm)), (std::vector<std::uint64_t>{256'000, 256'000, 128'000}));
    EXPECT_EQ(lengths(local_stt::mixed::long_windows(pcm)), (std::vector<std::uint64_t>{640'000}));
}

TEST(Windows, PreviewCutsInsideAPauseOnlyAfterTwoSeconds) {
    const std::string late = tone(96'000) + silence(9'600) + tone(64'000);  // pause at 3.0 s
    auto windows = local_stt::mixed::preview_windows(late);
    ASSERT_GE(windows.size(), 2u);
    EXPECT_EQ(windows[0].second, 99'200u);
    const std::string early = tone(48'000) + silence(9'600) + tone(64'000);  // pause at 1.5 s
    EXPECT_EQ(local_stt::mixed::preview_windows(early).size(), 1u);
}

TEST(Windows, LongWindowsCutInTheMiddleOfA200msPause) {
    const std::string pause = tone(160'000) + silence(8'000) + tone(56'000);  // 5.0 s to 5.25 s of 7 s
    EXPECT_EQ(local_stt::mixed::long_windows(pause).front().second, 164'000u);
    const std::string short_pause = tone(160'000) + silence(6'080) + tone(57'920);  // 190 ms
    EXPECT_EQ(local_stt::mixed::long_windows(short_pause).size(), 1u);
    const std::string near_end = tone(200'000) + silence(8'000) + tone(16'000);  // middle < 1 s before the end
    EXPECT_EQ(local_stt::mixed::long_windows(near_end).size(), 1u);
}

TEST(Windows, TinyAndEmptyBuffers) {
    const std::string pcm = tone(318);
    EXPECT_EQ(local_stt::mixed::preview_windows(pcm), (std::vector<Window>{{0, 318}}));
    EXPECT_EQ(local_stt::mixed::long_windows(pcm), (std::vector<Window>{{0, 318}}));
    EXPECT_TRUE(local_stt::mixed::preview_windows("").empty());
    EXPECT_TRUE(local_stt::mixed::long_windows("").empty());
}

TEST(Windows, WavHeaderCarriesThePcmLength) {
    const std::string wav = local_stt::mixed::wav_window(std::string(32'000, '\x01'));
    ASSERT_EQ(wav.size(), 32'044u);
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(wav[at])) | std::uint32_t(std::uint8_t(wav[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(wav[at + 2])) << 16 | std::uint32_t(std::uint8_t(wav[at + 3])) << 24;
    };
    EXPECT_EQ(u32(4), 32'036u);
    EXPECT_EQ(u32(40), 32'000u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(local_stt::mixed::wav_window("").size(), 44u);
}

TEST(SpeechTests, NoSpeechRules) {
    EXPECT_TRUE(local_stt::speech::holds_no_speech(silence(1'000)));
    EXPECT_FALSE(local_stt::speech::holds_no_speech(std::string(1'001, '\0')));
    std::string one_click = silence(512);
    one_click[100] = static_cast<char>(2000 & 0xFF);
    one_click[101] = static_cast<char>(2000 >> 8);
    EXPECT_FALSE(local_stt::speech::holds_no_speech(one_click));
    EXPECT_FALSE(local_stt::speech::holds_no_speech(tone(32'000)));
    std::string hiss;
    std::uint32_t seed = 3;
    while (hiss.size() < 32'000) {
        seed = seed * 1103515245u + 12345u;
        put_sample(hiss, static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 41) - 20));
    }
    EXPECT_TRUE(local_stt::speech::holds_no_speech(hiss));
    EXPECT_TRUE(local_stt::speech::is_quiet_tail(tone(10'000), 10'000));
}

TEST(SpeechTests, QuietTailAfterSpeech) {
    const std::string pcm = tone(64'000) + silence(32'000);
    EXPECT_TRUE(local_stt::speech::is_quiet_tail(pcm, 72'000));
    EXPECT_FALSE(local_stt::speech::is_quiet_tail(pcm, 32'000));
}

TEST(SilenceTrimming, RemovesExactlyTheRunBeyondHalfASecondAtEachEnd) {
    struct Case {
        std::size_t frames;
        std::uint64_t removed;
    };
    const Case cases[] = {{312, 0}, {313, 128'256}};
    for (const auto& c : cases) {
        const std::string pcm = tone(51'200) + silence(c.frames * 512) + tone(51'200);
        const auto id = base::Uuid::random_v4();
        const std::string out = local_stt::silence::trim_silence(id, pcm);
        EXPECT_EQ(pcm.size() - out.size(), c.removed) << c.frames;
        auto figures = local_stt::silence::take_preparation(id);
        ASSERT_TRUE(figures);
        EXPECT_EQ(figures->input_bytes, pcm.size());
        EXPECT_EQ(figures->output_bytes, out.size());
        EXPECT_EQ(figures->removed_ms, c.removed / 32);
        EXPECT_FALSE(local_stt::silence::take_preparation(id));  // taken once
    }
}

TEST(SilenceTrimming, SilentThroughoutKeepsHalfASecondAtEachEndAndTheRest) {
    const std::string pcm = silence(400 * 512 + 100);
    const std::string out = local_stt::silence::trim_silence(base::Uuid::random_v4(), pcm);
    EXPECT_EQ(out.size(), 16'000u + 16'000u + 100u);
    const std::string odd = tone(1'001);
    EXPECT_EQ(local_stt::silence::trim_silence(base::Uuid::random_v4(), odd), odd);
}

TEST(SilenceTrimming, QuietVoicedFramesAndLoudNoiseAreKept) {
    // 200 Hz at an RMS under 32 is below the energy threshold but periodic: speech.
    const std::string hum = tone(200'000, 200, 30);
    EXPECT_TRUE(local_stt::silence::removable_ranges(hum).empty());
    std::string noise;
    std::uint32_t seed = 7;
    while (noise.size() < 200'000) {
        seed = seed * 1103515245u + 12345u;
        put_sample(noise, static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 401) - 200));
    }
    EXPECT_TRUE(local_stt::silence::removable_ranges(noise).empty());
}

TEST(SilenceTrimming, TableEmptiesWhenA65thRecordingArrives) {
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 64; ++i) {
        ids.push_back(base::Uuid::random_v4());
        local_stt::silence::record_preparation(ids.back(), 100, 100, 1);
    }
    local_stt::silence::record_preparation(ids[3], 200, 100, 1);  // a known id replaces, nothing goes
    EXPECT_EQ(local_stt::silence::take_preparation(ids[3])->input_bytes, 200u);
    local_stt::silence::record_preparation(ids[3], 1, 1, 1);
    const auto newcomer = base::Uuid::random_v4();
    local_stt::silence::record_preparation(newcomer, 1, 1, 1);
    EXPECT_FALSE(local_stt::silence::take_preparation(ids[0]));
    EXPECT_TRUE(local_stt::silence::take_preparation(newcomer));
}

}  // namespace
