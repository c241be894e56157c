#include "dictation_audio/wav.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <cstdint>
#include <string>

namespace {

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
std::string chunk(std::string_view id, std::string body) {
    std::string out(id);
    put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2) out += '\0';
    return out;
}
std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t align) {
    std::string body;
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    put32(body, rate * align);
    put16(body, align);
    put16(body, bits);
    return chunk("fmt ", body);
}
std::string riff(std::string chunks, std::string_view magic = "RIFF") {
    std::string out(magic);
    put32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    return out + "WAVE" + chunks;
}
const std::string mono16k = fmt(1, 1, 16000, 16, 2);

TEST(ReadWav, AcceptsPlainAndSkipsOddChunksWithTheirPadByte) {
    auto wav = riff(chunk("LIST", "abc") + mono16k + chunk("data", std::string(6, '\x01')));
    auto audio = dictation_audio::read_wav(wav);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->sample_rate, 16000u);
    EXPECT_EQ(audio->channels, 1);
    EXPECT_EQ(audio->pcm.size(), 6u);
    EXPECT_EQ(audio->pcm.data(), reinterpret_cast<const std::uint8_t*>(wav.data()) + wav.size() - 6);
}

TEST(ReadWav, Rf64TakesTheDataSizeFromDs64) {
    std::string ds64(28, '\0');
    ds64[8] = 4;  // data size 4
    std::string data = "data";
    put32(data, 0xFFFFFFFFu);
    data += std::string(4, '\x02');
    auto audio = dictation_audio::read_wav(riff(chunk("ds64", ds64) + mono16k + data, "RF64"));
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->pcm.size(), 4u);
}

TEST(ReadWav, RefusesWithItsFixedTexts) {
    std::string huge_data = "data";
    put32(huge_data, 0xFFFFFFFFu);
    struct Case {
        std::string name;
        std::string bytes;
        std::string_view error;
    };
    const Case cases[] = {
        {"short", "RIFF", "not WAV"},
        {"wrong magic", "RIFX\0\0\0\0WAVEfmt ", "not WAV"},
        {"header only", riff(""), "WAV missing audio"},
        {"no data chunk", riff(mono16k), "WAV missing audio"},
        {"rf64 without ds64", riff(mono16k + huge_data, "RF64"), "RF64 missing ds64"},
        {"truncated chunk", riff(mono16k + std::string("data\x10\0\0\0ab", 10)), "truncated WAV chunk"},
        {"float samples", riff(fmt(3, 1, 16000, 32, 4) + chunk("data", "abcd")), "unsupported WAV format"},
        {"8-bit", riff(fmt(1, 1, 16000, 8, 1) + chunk("data", "ab")), "unsupported WAV format"},
        {"rate too low", riff(fmt(1, 1, 7999, 16, 2) + chunk("data", "ab")), "unsupported WAV format"},
        {"33 channels", riff(fmt(1, 33, 16000, 16, 66) + chunk("data", "ab")), "unsupported WAV format"},
        {"bad block align", riff(fmt(1, 2, 16000, 16, 2) + chunk("data", "ab")), "unsupported WAV format"},
        {"data before fmt", riff(chunk("data", "ab") + mono16k), "WAV missing format"},
        {"partial stereo frame", riff(fmt(1, 2, 16000, 16, 4) + chunk("data", "abcdef")), "incomplete WAV frame"},
    };
    for (const auto& c : cases) {
        auto audio = dictation_audio::read_wav(c.bytes);
        ASSERT_FALSE(audio) << c.name;
        EXPECT_EQ(audio.error(), c.error) << c.name;
    }
}

TEST(ReadWav, ShortFmtChunkIsSkippedAndALaterFmtReplacesAnEarlierOne) {
    auto audio = dictation_audio::read_wav(
        riff(chunk("fmt ", "tiny") + fmt(1, 1, 8000, 16, 2) + fmt(1, 2, 44100, 16, 4) + chunk("data", "abcd")));
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->sample_rate, 44100u);
    EXPECT_EQ(audio->channels, 2);
}

}  // namespace

namespace {

// The same rules on disk: the walk over a descriptor finds what the walk over bytes finds, and a
// read that fails is an I/O problem, not a refusal.
TEST(WalkWavFile, FindsTheSamplesAsTheBytesDoAndReportsFailedReads) {
    std::string ds64(28, '\0');
    ds64[8] = 8;
    std::string data = "data";
    put32(data, 0xFFFFFFFFu);
    data += std::string(8, '\x02');
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"plain with a list chunk", riff(chunk("LIST", "abc") + mono16k + chunk("data", std::string(6, '\x01')))},
        {"rf64", riff(chunk("ds64", ds64) + fmt(1, 2, 48000, 16, 4) + data, "RF64")},
        {"float", riff(fmt(3, 1, 16000, 32, 4) + chunk("data", "abcd"))},
        {"not wav", "RIFX\0\0\0\0WAVEfmt "},
    };
    char name[] = "/tmp/sorvane-wav-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        auto on_disk = dictation_audio::walk_wav_file(fd, c.bytes.size());
        auto in_memory = dictation_audio::read_wav(c.bytes);
        ASSERT_EQ(on_disk.has_value(), in_memory.has_value()) << c.name;
        if (in_memory) {
            const auto offset = static_cast<std::uint64_t>(in_memory->pcm.data() - reinterpret_cast<const std::uint8_t*>(c.bytes.data()));
            EXPECT_EQ(*on_disk, (dictation_audio::WavLayout{offset, in_memory->pcm.size(), in_memory->sample_rate,
                                                            in_memory->channels}))
                << c.name;
        } else {
            EXPECT_FALSE(on_disk.error().is_io()) << c.name;
            EXPECT_EQ(on_disk.error().refusal, in_memory.error()) << c.name;
        }
    }
    // The file is shorter than the length it was said to have: the chunk header read fails.
    const std::string header = riff(mono16k);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    auto short_file = dictation_audio::walk_wav_file(fd, header.size() + 100);
    ASSERT_FALSE(short_file);
    EXPECT_TRUE(short_file.error().is_io());
    ::close(fd);
    ::unlink(name);
}

}  // namespace
