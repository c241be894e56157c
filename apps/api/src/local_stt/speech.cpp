#include "local_stt/speech.h"

#include "local_stt/silence.h"
#include "local_stt/vad.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace local_stt::speech {
namespace {

constexpr std::size_t frame_bytes = 512;

std::int16_t sample(std::string_view pcm, std::size_t byte) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[byte]) | (static_cast<std::uint8_t>(pcm[byte + 1]) << 8));
}

// A 256-sample frame from `at`, padded with zeros past the end.
void load(std::string_view pcm, std::size_t at, std::int16_t* frame) {
    for (std::size_t i = 0; i < 256; ++i) frame[i] = at + 2 * i + 1 < pcm.size() ? sample(pcm, at + 2 * i) : 0;
}

}  // namespace

bool holds_no_speech(std::string_view pcm) {
    if (pcm.size() % 2 != 0) return false;
    if (std::all_of(pcm.begin(), pcm.end(), [](char c) { return c == 0; })) return true;
    VoiceActivity detector;
    std::int16_t frame[256];
    for (std::size_t at = 0; at < pcm.size(); at += frame_bytes) {
        const std::size_t real = std::min(frame_bytes, pcm.size() - at) / 2;
        load(pcm, at, frame);
        double energy = 0.0;
        for (std::size_t i = 0; i < real; ++i) energy += double(frame[i]) * frame[i];
        if (energy >= 4096.0 * static_cast<double>(real)) return false;
        if (silence::is_periodic(frame)) return false;
        const double p = detector.score(frame);
        if (!std::isfinite(p) || p >= 0.5) return false;
    }
    return true;
}

bool is_quiet_tail(std::string_view pcm, std::uint64_t start) {
    const std::string_view tail = pcm.substr(static_cast<std::size_t>(start));
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return c == 0; })) return true;
    if (!holds_no_speech(tail)) return false;
    VoiceActivity detector;
    std::int16_t frame[256];
    std::uint64_t voiced = 0, last = 0;
    const std::size_t whole = pcm.size() / frame_bytes * frame_bytes;
    for (std::size_t at = 0; at < whole; at += frame_bytes) {
        load(pcm, at, frame);
        const double p = detector.score(frame);
        if (p > 0.5) ++voiced;
        if (p > 0.1 || !std::isfinite(p)) last = at + frame_bytes;
    }
    for (std::size_t at = whole; at + 1 < pcm.size(); at += 2)
        if (std::abs(int(sample(pcm, at))) >= 328) return false;
    return voiced >= 4 && last + 5'120 <= start && pcm.size() - last >= 10'240;
}

std::optional<std::uint64_t> find_window_cut(std::string_view pcm, std::uint64_t limit) {
    const std::uint64_t len = pcm.size();
    const std::uint64_t scan = std::min(len, limit);
    VoiceActivity detector;
    std::int16_t frame[256];
    std::optional<std::uint64_t> first_speech;
    for (std::uint64_t at = 0; at + frame_bytes <= scan; at += frame_bytes) {
        load(pcm, at, frame);
        if (detector.score(frame) > 0.5) {
            first_speech = at;
            break;
        }
    }
    if (!first_speech) return std::nullopt;
    std::uint64_t lower = *first_speech + 5'632;
    if (limit >= 448'001) lower = std::max(lower, limit - 128'000);
    lower = std::max<std::uint64_t>(lower, 64'000);
    const std::uint64_t upper = std::min(len, limit + 1'536);
    std::vector<double> energy;
    for (std::uint64_t at = 0; at + frame_bytes <= upper; at += frame_bytes) {
        double e = 0.0;
        for (std::size_t i = 0; i < 256; ++i) {
            const double s = sample(pcm, at + 2 * i);
            e += s * s;
        }
        energy.push_back(e);
    }
    const std::uint64_t n = energy.size();
    std::optional<std::uint64_t> best;
    double best_sum = std::numeric_limits<double>::infinity();
    for (std::uint64_t k = lower / 512; k <= limit / 512; ++k) {
        if (k < 3 || k + 3 > n) continue;
        double sum = 0.0;
        for (std::uint64_t j = k - 3; j <= k + 2; ++j) sum += energy[j];
        if (sum <= best_sum) {  // the later frame wins a tie
            best_sum = sum;
            best = k * 512;
        }
    }
    return best;
}

}  // namespace local_stt::speech
