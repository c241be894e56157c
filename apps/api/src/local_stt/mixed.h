#pragma once
// Windows of 16 kHz mono PCM: the WAV wrapping every window travels in, and the two rules that cut
// a whole recording at pauses.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_stt::mixed {

using Window = std::pair<std::uint64_t, std::uint64_t>;

inline constexpr std::size_t wav_header_bytes = 44;

// The 44-byte header for `pcm`'s length, then the PCM. The length must fit 32 bits.
std::string wav_window(std::string_view pcm);
// Windows of at most 8 s, cut 100 ms into a 300 ms pause once a window has 2 s.
std::vector<Window> preview_windows(std::string_view pcm);
// Windows of at most 30 s (and less than a frame), cut in the middle of 200 ms pauses.
std::vector<Window> long_windows(std::string_view pcm);

}  // namespace local_stt::mixed
