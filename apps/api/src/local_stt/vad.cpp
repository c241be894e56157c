#include "local_stt/vad.h"

#include <algorithm>
#include <cmath>

namespace local_stt {

double VoiceActivity::score(std::span<const std::int16_t> frame) {
    double energy = 0.0;
    int crossings = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        energy += double(frame[i]) * frame[i];
        if (i > 0 && ((frame[i] >= 0) != (frame[i - 1] >= 0))) ++crossings;
    }
    const double n = static_cast<double>(std::max<std::size_t>(frame.size(), 1));
    const double level_db = 10.0 * std::log10(energy / n + 1.0);
    // The floor follows quiet frames down at once and rises slowly, so steady noise stops counting.
    if (!started_) {
        noise_db_ = std::min(level_db, 45.0);
        started_ = true;
    } else if (level_db < noise_db_) {
        noise_db_ = level_db;
    } else {
        noise_db_ += 0.02;
    }
    // Speech stands 10 dB over the floor and over an absolute 40 dB (an RMS of about 100).
    const double threshold = std::max(noise_db_ + 10.0, 40.0);
    double p = 1.0 / (1.0 + std::exp(-(level_db - threshold) / 2.0));
    // Hiss crosses zero on most samples; voiced sound far less.
    const double rate = crossings / n;
    if (rate > 0.45) p *= std::max(0.0, 1.0 - (rate - 0.45) * 4.0);
    // A short hangover keeps word endings inside speech.
    hangover_ = std::max(p, hangover_ * 0.7);
    return std::clamp(std::max(p, hangover_ * 0.9), 0.0, 1.0);
}

double VoiceActivity::score_bytes(std::span<const std::uint8_t> bytes) {
    std::int16_t frame[vad_frame_samples] = {};
    const std::size_t samples = std::min(bytes.size() / 2, vad_frame_samples);
    for (std::size_t i = 0; i < samples; ++i)
        frame[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return score(frame);
}

}  // namespace local_stt
