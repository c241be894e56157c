#include "storage/wav_header.h"

#include <cstring>

namespace storage {
namespace {

void put(std::array<std::uint8_t, wav_header_bytes>& out, std::size_t at, const char (&tag)[5]) {
    std::memcpy(out.data() + at, tag, 4);
}

template <class T>
void put_le(std::array<std::uint8_t, wav_header_bytes>& out, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, wav_header_bytes> wav_header(std::uint64_t data_bytes, std::uint32_t sample_rate,
                                                      std::uint16_t channels) {
    std::array<std::uint8_t, wav_header_bytes> out{};
    const std::uint64_t riff_size = data_bytes + 72;
    const bool large = riff_size > 0xFFFF'FFFFull;
    const std::uint32_t block_align = static_cast<std::uint32_t>(channels) * 2;
    put(out, 0, large ? "RF64" : "RIFF");
    put_le<std::uint32_t>(out, 4, large ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(riff_size));
    put(out, 8, "WAVE");
    put(out, 12, large ? "ds64" : "JUNK");
    put_le<std::uint32_t>(out, 16, 28);
    put_le<std::uint64_t>(out, 20, riff_size);
    put_le<std::uint64_t>(out, 28, data_bytes);
    put_le<std::uint64_t>(out, 36, block_align == 0 ? 0 : data_bytes / block_align);
    put_le<std::uint32_t>(out, 44, 0);
    put(out, 48, "fmt ");
    put_le<std::uint32_t>(out, 52, 16);
    put_le<std::uint16_t>(out, 56, 1);
    put_le<std::uint16_t>(out, 58, channels);
    put_le<std::uint32_t>(out, 60, sample_rate);
    put_le<std::uint32_t>(out, 64, sample_rate * block_align);
    put_le<std::uint16_t>(out, 68, static_cast<std::uint16_t>(block_align));
    put_le<std::uint16_t>(out, 70, 16);
    put(out, 72, "data");
    put_le<std::uint32_t>(out, 76, large ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(data_bytes));
    return out;
}

}  // namespace storage
