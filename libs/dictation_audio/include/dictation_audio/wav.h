#pragma once
// The one WAV reader of the program: a whole RIFF or RF64 file in memory, 16-bit integer PCM only.
// The payload is a view into the caller's bytes; nothing is copied.
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dictation_audio {

struct WavAudio {
    std::span<const std::uint8_t> pcm;  // interleaved signed 16-bit little-endian samples
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Fails with one of the fixed texts: "not WAV", "WAV missing audio", "RF64 missing ds64",
// "WAV size overflow", "truncated WAV chunk", "unsupported WAV format", "WAV missing format",
// "incomplete WAV frame".
base::Expected<WavAudio, std::string_view> read_wav(std::span<const std::uint8_t> bytes);
base::Expected<WavAudio, std::string_view> read_wav(std::string_view bytes);

}  // namespace dictation_audio
