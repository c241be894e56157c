#pragma once
// The 80-byte header of the capture store's WAV files: RIFF with a JUNK chunk that becomes ds64
// (RF64) when the data outgrows 32-bit sizes, so the header never changes length.
#include <array>
#include <cstdint>

namespace storage {

inline constexpr std::size_t wav_header_bytes = 80;

std::array<std::uint8_t, wav_header_bytes> wav_header(std::uint64_t data_bytes, std::uint32_t sample_rate,
                                                      std::uint16_t channels);

}  // namespace storage
