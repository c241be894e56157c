#include "dictation_audio/wav.h"

#include <limits>
#include <optional>

namespace dictation_audio {
namespace {

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }
bool is_id(const std::uint8_t* p, std::string_view id) {
    return p[0] == id[0] && p[1] == id[1] && p[2] == id[2] && p[3] == id[3];
}

}  // namespace

base::Expected<WavAudio, std::string_view> read_wav(std::span<const std::uint8_t> bytes) {
    const std::uint64_t length = bytes.size();
    const std::uint8_t* b = bytes.data();
    if (length < 12 || !(is_id(b, "RIFF") || is_id(b, "RF64")) || !is_id(b + 8, "WAVE")) return base::fail("not WAV");
    if (length < 20) return base::fail("WAV missing audio");

    bool have_format = false;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint64_t> ds64_size;
    std::uint64_t at = 12;
    while (at + 8 <= length) {
        const std::uint8_t* header = b + at;
        std::uint64_t size = u32(header + 4);
        const std::uint64_t body = at + 8;
        const bool is_data = is_id(header, "data");
        if (is_data && size == 0xFFFF'FFFFu) {
            if (!ds64_size) return base::fail("RF64 missing ds64");
            size = *ds64_size;
        }
        if (size > std::numeric_limits<std::uint64_t>::max() - body) return base::fail("WAV size overflow");
        if (body + size > length) return base::fail("truncated WAV chunk");
        const std::uint8_t* p = b + body;
        if (is_id(header, "ds64") && size >= 28) {
            ds64_size = u64(p + 8);
        } else if (is_id(header, "fmt ") && size >= 16) {
            const std::uint16_t tag = u16(p);
            const std::uint16_t ch = u16(p + 2);
            const std::uint32_t sr = u32(p + 4);
            const std::uint16_t align = u16(p + 12);
            const std::uint16_t bits = u16(p + 14);
            if (tag != 1 || ch < 1 || ch > 32 || bits != 16 || sr < 8000 || sr > 384000 || align != ch * 2)
                return base::fail("unsupported WAV format");
            have_format = true;
            rate = sr;
            channels = ch;
        } else if (is_data) {
            if (!have_format) return base::fail("WAV missing format");
            if (size % (static_cast<std::uint64_t>(channels) * 2) != 0) return base::fail("incomplete WAV frame");
            return WavAudio{bytes.subspan(static_cast<std::size_t>(body), static_cast<std::size_t>(size)), rate, channels};
        }
        at = body + size + (size & 1);
    }
    return base::fail("WAV missing audio");
}

base::Expected<WavAudio, std::string_view> read_wav(std::string_view bytes) {
    return read_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace dictation_audio
