#pragma once
// Interleaved signed 16-bit audio of any supported rate and channel count to 16 kHz mono:
// channel frames are averaged, then a Blackman-windowed sinc filter bank resamples. Incremental:
// output appears as soon as the filter has the input it needs; finish() flushes the tail.
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace dictation_audio {

inline constexpr std::uint32_t target_rate = 16'000;

class Resampler {
public:
    // "unsupported sample rate or channel count" outside 8000..384000 Hz or 1..32 channels.
    static base::Expected<Resampler, std::string_view> create(std::uint32_t sample_rate, std::uint16_t channels);

    // Appends the output this input makes ready. "resampler already finalized" after finish().
    base::Expected<void, std::string_view> push(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);
    // Appends the samples still held and closes; "incomplete channel frame" (and still open) when
    // a partial frame is pending. A second call does nothing.
    base::Expected<void, std::string_view> finish(std::vector<std::int16_t>& out);

    std::uint32_t sample_rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    std::size_t phases() const { return phases_; }
    std::size_t half_width() const { return half_width_; }

private:
    Resampler() = default;
    void produce(std::vector<std::int16_t>& out, bool flush);
    double history_at(std::uint64_t index) const;

    std::uint32_t rate_ = 0;
    std::uint16_t channels_ = 0;
    std::size_t half_width_ = 0;
    std::size_t phases_ = 0;
    std::vector<double> filters_;  // phases_ rows of 2W+1 coefficients
    std::vector<std::int16_t> pending_;
    std::vector<double> history_;  // mono input from history_first_ on
    std::uint64_t history_first_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t produced_ = 0;
    bool finalized_ = false;
};

}  // namespace dictation_audio
