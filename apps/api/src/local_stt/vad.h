#pragma once
// The engine's voice-activity detector: 256-sample frames of 16 kHz audio in order, a speech
// probability per frame. Deterministic; its state (noise floor, hangover) lives in the object, so
// every test starts a fresh one. Changing it changes vad_version, which the cache tag carries.
#include <cstdint>
#include <span>
#include <string_view>

namespace local_stt {

inline constexpr std::string_view vad_version = "sorvane-vad-1";
inline constexpr std::size_t vad_frame_samples = 256;

class VoiceActivity {
public:
    // Probability in [0, 1] that the frame holds speech.
    double score(std::span<const std::int16_t> frame);
    // The frame from PCM bytes (little-endian, 512 bytes; a shorter tail is padded with zeros).
    double score_bytes(std::span<const std::uint8_t> frame);

private:
    double noise_db_ = 30.0;
    double hangover_ = 0.0;
    bool started_ = false;
};

}  // namespace local_stt
