#include "dictation_audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace dictation_audio {
namespace {

double kernel(double t, double cutoff, double half_width) {
    if (std::fabs(t) >= half_width) return 0.0;
    const double pi = std::numbers::pi;
    const double sinc = std::fabs(t) < 1e-12 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * t) / (pi * t);
    const double window = 0.42 + 0.5 * std::cos(pi * t / half_width) + 0.08 * std::cos(2.0 * pi * t / half_width);
    return sinc * window;
}

std::int16_t to_sample(double value) {
    const double rounded = std::round(value);  // halves away from zero
    return static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0));
}

}  // namespace

base::Expected<Resampler, std::string_view> Resampler::create(std::uint32_t sample_rate, std::uint16_t channels) {
    if (sample_rate < 8000 || sample_rate > 384000 || channels < 1 || channels > 32)
        return base::fail("unsupported sample rate or channel count");
    Resampler r;
    r.rate_ = sample_rate;
    r.channels_ = channels;
    r.half_width_ = 32 * ((sample_rate + 47'999) / 48'000);
    const double cutoff = 0.45 * std::min(static_cast<double>(target_rate) / sample_rate, 1.0);
    r.phases_ = std::min<std::size_t>(target_rate / std::gcd(sample_rate, target_rate), 256);
    const std::size_t taps = 2 * r.half_width_ + 1;
    if (sample_rate != target_rate) {
        r.filters_.resize(r.phases_ * taps);
        for (std::size_t p = 0; p < r.phases_; ++p) {
            const double u = static_cast<double>(p) / static_cast<double>(r.phases_);
            double* row = &r.filters_[p * taps];
            double sum = 0.0;
            for (std::size_t k = 0; k < taps; ++k) {
                row[k] = kernel(static_cast<double>(k) - static_cast<double>(r.half_width_) - u, cutoff,
                                static_cast<double>(r.half_width_));
                sum += row[k];
            }
            for (std::size_t k = 0; k < taps; ++k) row[k] /= sum;
        }
    }
    r.pending_.reserve(channels);
    return r;
}

double Resampler::history_at(std::uint64_t index) const {
    if (index < history_first_ || index >= frames_) return 0.0;
    return history_[static_cast<std::size_t>(index - history_first_)];
}

void Resampler::produce(std::vector<std::int16_t>& out, bool flush) {
    const std::uint64_t rate = rate_;
    const std::uint64_t total = frames_ * target_rate / rate;
    const std::size_t taps = 2 * half_width_ + 1;
    const std::uint64_t w = half_width_;
    while (produced_ < total) {
        const std::uint64_t position = rate * produced_;
        const std::uint64_t n = position / target_rate;
        const std::size_t phase = static_cast<std::size_t>(phases_ * (position % target_rate) / target_rate);
        if (!flush && n + w >= frames_) break;
        const double* row = &filters_[phase * taps];
        double value = 0.0;
        // Indexes below 0 or past the input count as silence.
        const std::int64_t first = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(w);
        if (first >= static_cast<std::int64_t>(history_first_) && n + w < frames_) {
            const double* in = &history_[static_cast<std::size_t>(static_cast<std::uint64_t>(first) - history_first_)];
            for (std::size_t k = 0; k < taps; ++k) value += row[k] * in[k];
        } else {
            for (std::size_t k = 0; k < taps; ++k) {
                const std::int64_t index = first + static_cast<std::int64_t>(k);
                if (index >= 0) value += row[k] * history_at(static_cast<std::uint64_t>(index));
            }
        }
        out.push_back(to_sample(value));
        ++produced_;
    }
    // Keep only what the next output still needs.
    const std::uint64_t next = rate * produced_ / target_rate;
    if (next > w) {
        const std::uint64_t keep_from = std::min<std::uint64_t>(next - w, frames_);
        if (keep_from > history_first_) {
            const std::size_t drop = static_cast<std::size_t>(keep_from - history_first_);
            history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
            history_first_ = keep_from;
        }
    }
}

base::Expected<void, std::string_view> Resampler::push(std::span<const std::int16_t> samples,
                                                       std::vector<std::int16_t>& out) {
    if (finalized_) return base::fail("resampler already finalized");
    const bool direct = rate_ == target_rate;
    std::size_t i = 0;
    // Whole frames straight from the input; a frame split across calls goes through pending_.
    auto take_frame = [&](const std::int16_t* frame) {
        double sum = 0.0;
        for (std::uint16_t c = 0; c < channels_; ++c) sum += frame[c];
        const double mono = sum / channels_;
        ++frames_;
        if (direct) {
            out.push_back(to_sample(mono));
            ++produced_;
        } else {
            history_.push_back(mono);
        }
    };
    while (!pending_.empty() && i < samples.size()) {
        pending_.push_back(samples[i++]);
        if (pending_.size() == channels_) {
            take_frame(pending_.data());
            pending_.clear();
        }
    }
    for (; i + channels_ <= samples.size(); i += channels_) take_frame(&samples[i]);
    for (; i < samples.size(); ++i) pending_.push_back(samples[i]);
    if (!direct) produce(out, false);
    return {};
}

base::Expected<void, std::string_view> Resampler::finish(std::vector<std::int16_t>& out) {
    if (finalized_) return {};
    if (!pending_.empty()) return base::fail("incomplete channel frame");
    if (rate_ != target_rate) produce(out, true);
    finalized_ = true;
    return {};
}

}  // namespace dictation_audio
