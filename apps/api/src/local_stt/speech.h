#pragma once
// Speech tests over 16 kHz mono PCM, built on the voice-activity detector: whether a buffer holds
// no speech at all, whether its tail is quiet after speech, and where to cut a long window.
#include <cstdint>
#include <optional>
#include <string_view>

namespace local_stt::speech {

bool holds_no_speech(std::string_view pcm);
// The bytes from `start` to the end are a quiet tail after speech; those before are context.
bool is_quiet_tail(std::string_view pcm, std::uint64_t start);
// The quietest frame boundary near `limit`, after the first speech, or nothing.
std::optional<std::uint64_t> find_window_cut(std::string_view pcm, std::uint64_t limit);

}  // namespace local_stt::speech
