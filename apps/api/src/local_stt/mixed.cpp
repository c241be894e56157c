#include "local_stt/mixed.h"

namespace local_stt::mixed {
namespace {

constexpr std::size_t frame = 320;  // 10 ms
constexpr double quiet_mean_square = 1'073'741.824;  // 30 dB below full scale

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

bool is_quiet(std::string_view pcm, std::size_t at, std::size_t length) {
    const std::size_t samples = length / 2;
    if (samples == 0) return true;
    double sum = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[at + 2 * i]) |
                                                 (static_cast<std::uint8_t>(pcm[at + 2 * i + 1]) << 8));
        sum += double(s) * s;
    }
    return sum / samples <= quiet_mean_square;
}

}  // namespace

std::string wav_window(std::string_view pcm) {
    const auto length = static_cast<std::uint32_t>(pcm.size());
    std::string out;
    out.reserve(wav_header_bytes + pcm.size());
    out += "RIFF";
    put32(out, length + 36);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, 16'000);
    put32(out, 32'000);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, length);
    out.append(pcm);
    return out;
}

std::vector<Window> preview_windows(std::string_view pcm) {
    std::vector<Window> windows;
    const std::uint64_t length = pcm.size();
    std::uint64_t ws = 0, run = 0;
    bool prev_quiet = false;
    for (std::uint64_t e = 0; e + frame <= length; e += frame) {
        const bool quiet = is_quiet(pcm, e, frame);
        if (quiet) {
            if (!prev_quiet) run = e;
            if (e - run + frame >= 9'600 && run + 3'200 >= ws + 64'000 && run + 3'200 > ws) {
                windows.emplace_back(ws, run + 3'200);
                ws = run + 3'200;
            }
        }
        if (e >= ws + 256'000) {
            windows.emplace_back(ws, e);
            ws = e;
            prev_quiet = false;
        } else {
            prev_quiet = quiet;
        }
    }
    if (ws < length) windows.emplace_back(ws, length);
    return windows;
}

std::vector<Window> long_windows(std::string_view pcm) {
    std::vector<Window> windows;
    const std::uint64_t length = pcm.size();
    std::uint64_t ws = 0, run = 0;
    bool prev_quiet = false;
    for (std::uint64_t e = 0; e < length; e += frame) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frame, length - e));
        const bool quiet = is_quiet(pcm, e, n);
        if (quiet) {
            if (!prev_quiet) run = e;
        } else if (prev_quiet && e - run >= 6'400) {
            const std::uint64_t cut = ((run + e) / 2) & ~std::uint64_t{1};
            if (cut >= ws + 64'000 && length - cut >= 32'000) {
                windows.emplace_back(ws, cut);
                ws = cut;
            }
        }
        if (e >= ws + 960'000) {
            windows.emplace_back(ws, e);
            ws = e;
            prev_quiet = false;
        } else {
            prev_quiet = quiet;
        }
    }
    if (ws < length) windows.emplace_back(ws, length);
    return windows;
}

}  // namespace local_stt::mixed
