#include "platform/audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace platform::audio {
namespace {

template <class T>
std::vector<std::byte> convert_test_bytes(std::initializer_list<T> samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(samples), bytes.size());
    return bytes;
}

struct ConvertCase {
    const char* name;
    SampleFormat format;
    std::vector<std::byte> input;
    std::vector<std::int16_t> expected;
};

TEST(AudioConvert, EveryFormatBecomesSigned16Bit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<ConvertCase> cases = {
        {"u8", SampleFormat::u8, convert_test_bytes<std::uint8_t>({0, 127, 128, 129, 255}), {-32768, -256, 0, 256, 32512}},
        {"s16", SampleFormat::s16, convert_test_bytes<std::int16_t>({-32768, -1, 0, 1, 32767}), {-32768, -1, 0, 1, 32767}},
        {"s32", SampleFormat::s32,
         convert_test_bytes<std::int32_t>({std::numeric_limits<std::int32_t>::min(), -1, 0, 0x0001ffff, 0x7fffffff}),
         {-32768, -1, 0, 1, 32767}},
        {"float32", SampleFormat::float32,
         convert_test_bytes<float>({1.0f, -1.0f, 0.5f, -0.00001f, nan, 2.0f, -3.0f, 0.99999f}),
         {32767, -32768, 16384, 0, 0, 32767, -32768, 32767}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_s16(c.format, c.input), c.expected) << c.name;
    }
}

TEST(AudioConvert, TrailingPartialSampleIsIgnored) {
    auto bytes = convert_test_bytes<std::int16_t>({5, 6});
    bytes.push_back(std::byte{0x7f});
    EXPECT_EQ(to_s16(SampleFormat::s16, bytes), (std::vector<std::int16_t>{5, 6}));
    EXPECT_TRUE(to_s16(SampleFormat::float32, std::span<const std::byte>(bytes.data(), 3)).empty());
}

}  // namespace
}  // namespace platform::audio

namespace platform::audio {
namespace {

std::vector<std::byte> carry_bytes(std::initializer_list<int> values) {
    std::vector<std::byte> bytes;
    for (const int value : values) bytes.push_back(static_cast<std::byte>(value));
    return bytes;
}

TEST(AudioFrameCarry, FragmentsBecomeWholeFramesWithHolesAsSilence) {
    struct Step {
        std::vector<std::byte> fragment;
        bool hole;
        std::vector<std::byte> expected;
    };
    // Frames of four bytes (stereo 16-bit).
    const std::vector<Step> steps = {
        {carry_bytes({1, 2, 3, 4, 5, 6}), false, carry_bytes({1, 2, 3, 4})},
        {carry_bytes({7}), false, {}},
        {carry_bytes({8, 9, 10, 11, 12}), false, carry_bytes({5, 6, 7, 8, 9, 10, 11, 12})},
        {std::vector<std::byte>(6), true, carry_bytes({0, 0, 0, 0})},
        {carry_bytes({13, 14}), false, carry_bytes({0, 0, 13, 14})},
        {{}, false, {}},
    };
    FrameCarry carry(4);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const auto block = carry.add(step.hole ? nullptr : step.fragment.data(), step.fragment.size());
        EXPECT_EQ(std::vector<std::byte>(block.begin(), block.end()), step.expected) << "step " << i;
    }
}

}  // namespace
}  // namespace platform::audio
