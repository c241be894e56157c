#pragma once
// The one set of WAV rules of the program: RIFF or RF64 files of 16-bit integer PCM, any rate from
// 8,000 to 384,000 Hz and 1 to 32 channels. The chunk walk reads only chunk headers and the
// "ds64" and "fmt " bodies, seeking from chunk to chunk, so it serves a whole file in memory and a
// file on disk alike; `read_wav` is the walk over bytes in memory.
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace dictation_audio {

struct WavAudio {
    std::span<const std::uint8_t> pcm;  // interleaved signed 16-bit little-endian samples
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Where the samples of a WAV file lie.
struct WavLayout {
    std::uint64_t data_offset = 0;  // the first byte after the "data" chunk header
    std::uint64_t data_size = 0;    // a whole number of channel frames
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    bool operator==(const WavLayout&) const = default;
};

// Why the walk gave no layout: the file is not a WAV file these rules take (`refusal` is one of
// the fixed texts of read_wav), or reading it failed (`io` is set; `refusal` is empty).
struct WavProblem {
    std::string_view refusal;
    std::error_code io;

    bool is_io() const { return static_cast<bool>(io); }
};

// Fills `into` from `offset` exactly, or fails with the reason (an early end of file included).
using WavReadAt = std::function<base::IoResult<void>(std::uint64_t offset, std::span<std::uint8_t> into)>;

// Walks the chunks of a file of `length` bytes. A failed read of the 12-byte file header is the
// refusal "not WAV"; a failed read of a chunk header or of a "ds64" or "fmt " body is `io`.
base::Expected<WavLayout, WavProblem> walk_wav(std::uint64_t length, const WavReadAt& read_at);

// The walk over an open descriptor (pread, interrupted reads repeated) of `length` bytes.
base::Expected<WavLayout, WavProblem> walk_wav_file(int fd, std::uint64_t length);

// Fails with one of the fixed texts: "not WAV", "WAV missing audio", "RF64 missing ds64",
// "WAV size overflow", "truncated WAV chunk", "unsupported WAV format", "WAV missing format",
// "incomplete WAV frame". The payload is a view into the caller's bytes; nothing is copied.
base::Expected<WavAudio, std::string_view> read_wav(std::span<const std::uint8_t> bytes);
base::Expected<WavAudio, std::string_view> read_wav(std::string_view bytes);

}  // namespace dictation_audio
