#include "dictation_audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using dictation_audio::Resampler;

std::vector<std::int16_t> run(Resampler& r, const std::vector<std::int16_t>& in, std::size_t block) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < in.size(); i += block) {
        const std::size_t n = std::min(block, in.size() - i);
        EXPECT_TRUE(r.push(std::span(in).subspan(i, n), out));
    }
    EXPECT_TRUE(r.finish(out));
    return out;
}

TEST(Resampler, FilterShapeFollowsTheRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t phases;
        std::size_t half_width;
    };
    const Case cases[] = {{48000, 1, 32}, {44100, 160, 32}, {22050, 256, 32}, {8000, 2, 32}, {96000, 1, 64}, {384000, 1, 256}};
    for (const auto& c : cases) {
        auto r = Resampler::create(c.rate, 1);
        ASSERT_TRUE(r) << c.rate;
        EXPECT_EQ(r->phases(), c.phases) << c.rate;
        EXPECT_EQ(r->half_width(), c.half_width) << c.rate;
    }
}

TEST(Resampler, RefusesRatesAndChannelCountsOutsideItsRange) {
    for (auto [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{7999, 1}, {384001, 1}, {16000, 0}, {16000, 33}}) {
        auto r = Resampler::create(rate, channels);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "unsupported sample rate or channel count");
    }
}

TEST(Resampler, OutputLengthIsFramesTimesRateRatioWhateverTheBlocks) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
        std::size_t expected;
    };
    const Case cases[] = {{48000, 2, 48001, 16000}, {44100, 1, 44100, 16000}, {8000, 1, 1000, 2000}, {16000, 2, 777, 777}};
    for (const auto& c : cases) {
        for (std::size_t block : {1u, 7u, 4096u}) {
            auto r = Resampler::create(c.rate, c.channels);
            std::vector<std::int16_t> in(c.frames * c.channels, 100);
            EXPECT_EQ(run(*r, in, block).size(), c.expected) << c.rate << " block " << block;
        }
    }
}

TEST(Resampler, ConstantInputKeepsItsLevelThroughBlockBoundaries) {
    auto r = Resampler::create(48000, 2);
    std::vector<std::int16_t> in(2 * 4800, 1000);
    auto out = run(*r, in, 512);
    ASSERT_EQ(out.size(), 1600u);
    for (std::size_t i = 20; i < 1580; ++i) ASSERT_EQ(out[i], 1000) << i;
}

TEST(Resampler, StereoAt16kIsTheRoundedAverageProducedAtOnce) {
    auto r = Resampler::create(16000, 2);
    std::vector<std::int16_t> out;
    const std::vector<std::int16_t> in = {1, 2, -1, -2, 32767, 32767, 3};
    ASSERT_TRUE(r->push(in, out));
    EXPECT_EQ(out, (std::vector<std::int16_t>{2, -2, 32767}));  // 1.5 and -1.5 round away from zero
    auto unfinished = r->finish(out);
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error(), "incomplete channel frame");
    const std::int16_t last = 5;
    ASSERT_TRUE(r->push(std::span(&last, 1), out));
    EXPECT_TRUE(r->finish(out));
    EXPECT_EQ(out.back(), 4);
    EXPECT_TRUE(r->finish(out));  // a repeat does nothing
    auto late = r->push(in, out);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "resampler already finalized");
}

TEST(Resampler, KeepsATonesLevelAndRemovesContentAboveTheNewNyquist) {
    auto level = [](std::uint32_t rate, double hz) {
        auto r = Resampler::create(rate, 1);
        std::vector<std::int16_t> in(rate);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * hz * i / rate));
        auto out = run(*r, in, 1000);
        double sum = 0;
        for (std::size_t i = 1000; i < 15000; ++i) sum += double(out[i]) * out[i];
        return std::sqrt(sum / 14000);
    };
    EXPECT_NEAR(level(44100, 1000), 10000 / std::sqrt(2.0), 100);
    EXPECT_LT(level(48000, 12000), 100);  // would alias to 4 kHz
}

}  // namespace
