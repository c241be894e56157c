#include "dictation_audio/wav.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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

base::Unexpected<WavProblem> refuse(std::string_view text) { return base::fail(WavProblem{text, {}}); }
base::Unexpected<WavProblem> io_failure(std::error_code error) { return base::fail(WavProblem{{}, error}); }

}  // namespace

base::Expected<WavLayout, WavProblem> walk_wav(std::uint64_t length, const WavReadAt& read_at) {
    std::array<std::uint8_t, 28> buffer{};
    const std::uint8_t* b = buffer.data();
    if (length < 12 || !read_at(0, std::span(buffer).first(12))) return refuse("not WAV");
    if (!(is_id(b, "RIFF") || is_id(b, "RF64")) || !is_id(b + 8, "WAVE")) return refuse("not WAV");
    if (length < 20) return refuse("WAV missing audio");

    bool have_format = false;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint64_t> ds64_size;
    std::uint64_t at = 12;
    while (at <= length && length - at >= 8) {
        std::array<std::uint8_t, 8> header{};
        if (auto read = read_at(at, header); !read) return io_failure(read.error());
        std::uint64_t size = u32(header.data() + 4);
        const std::uint64_t body = at + 8;
        const bool is_data = is_id(header.data(), "data");
        if (is_data && size == 0xFFFF'FFFFu) {
            if (!ds64_size) return refuse("RF64 missing ds64");
            size = *ds64_size;
        }
        if (size > std::numeric_limits<std::uint64_t>::max() - body) return refuse("WAV size overflow");
        if (body + size > length) return refuse("truncated WAV chunk");
        if (is_id(header.data(), "ds64") && size >= 28) {
            if (auto read = read_at(body, std::span(buffer).first(28)); !read) return io_failure(read.error());
            ds64_size = u64(b + 8);
        } else if (is_id(header.data(), "fmt ") && size >= 16) {
            if (auto read = read_at(body, std::span(buffer).first(16)); !read) return io_failure(read.error());
            const std::uint16_t tag = u16(b);
            const std::uint16_t ch = u16(b + 2);
            const std::uint32_t sr = u32(b + 4);
            const std::uint16_t align = u16(b + 12);
            const std::uint16_t bits = u16(b + 14);
            if (tag != 1 || ch < 1 || ch > 32 || bits != 16 || sr < 8000 || sr > 384000 || align != ch * 2)
                return refuse("unsupported WAV format");
            have_format = true;
            rate = sr;
            channels = ch;
        } else if (is_data) {
            if (!have_format) return refuse("WAV missing format");
            if (size % (static_cast<std::uint64_t>(channels) * 2) != 0) return refuse("incomplete WAV frame");
            return WavLayout{body, size, rate, channels};
        }
        // The pad byte of an odd chunk; past the end, the loop ends on the next round.
        if (body + size == std::numeric_limits<std::uint64_t>::max()) break;
        at = body + size + (size & 1);
    }
    return refuse("WAV missing audio");
}

base::Expected<WavLayout, WavProblem> walk_wav_file(int fd, std::uint64_t length) {
    WavReadAt read_at = [fd](std::uint64_t offset, std::span<std::uint8_t> into) -> base::IoResult<void> {
        std::size_t have = 0;
        while (have < into.size()) {
            if (offset + have > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
                return base::fail(std::make_error_code(std::errc::value_too_large));
            const ssize_t got = ::pread(fd, into.data() + have, into.size() - have, static_cast<off_t>(offset + have));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return base::fail(base::last_os_error());
            if (got == 0) return base::fail(std::make_error_code(std::errc::io_error));  // ended early
            have += static_cast<std::size_t>(got);
        }
        return {};
    };
    return walk_wav(length, read_at);
}

base::Expected<WavAudio, std::string_view> read_wav(std::span<const std::uint8_t> bytes) {
    WavReadAt read_at = [bytes](std::uint64_t offset, std::span<std::uint8_t> into) -> base::IoResult<void> {
        if (offset > bytes.size() || bytes.size() - offset < into.size())
            return base::fail(std::make_error_code(std::errc::io_error));
        std::memcpy(into.data(), bytes.data() + offset, into.size());
        return {};
    };
    auto layout = walk_wav(bytes.size(), read_at);
    if (!layout) return base::fail(layout.error().is_io() ? std::string_view("truncated WAV chunk") : layout.error().refusal);
    return WavAudio{bytes.subspan(static_cast<std::size_t>(layout->data_offset), static_cast<std::size_t>(layout->data_size)),
                    layout->sample_rate, layout->channels};
}

base::Expected<WavAudio, std::string_view> read_wav(std::string_view bytes) {
    return read_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace dictation_audio
