#include "platform/audio.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace platform::audio {

namespace {

template <class T>
T audio_read_le(const std::byte* at) {
    static_assert(std::endian::native == std::endian::little, "samples are read as little-endian");
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::int16_t audio_float_to_s16(float sample) {
    if (std::isnan(sample)) return 0;
    const float scaled = sample * 32768.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(std::trunc(scaled));
}

}  // namespace

std::size_t bytes_per_sample(SampleFormat format) {
    switch (format) {
        case SampleFormat::u8: return 1;
        case SampleFormat::s16: return 2;
        case SampleFormat::s32: return 4;
        case SampleFormat::float32: return 4;
    }
    return 1;
}

std::vector<std::int16_t> to_s16(SampleFormat format, std::span<const std::byte> block) {
    const std::size_t width = bytes_per_sample(format);
    const std::size_t count = block.size() / width;
    std::vector<std::int16_t> out(count);
    const std::byte* at = block.data();
    for (std::size_t i = 0; i < count; ++i, at += width) {
        switch (format) {
            case SampleFormat::u8:
                out[i] = static_cast<std::int16_t>((static_cast<int>(std::to_integer<std::uint8_t>(*at)) - 128) * 256);
                break;
            case SampleFormat::s16: out[i] = audio_read_le<std::int16_t>(at); break;
            case SampleFormat::s32: out[i] = static_cast<std::int16_t>(audio_read_le<std::int32_t>(at) >> 16); break;
            case SampleFormat::float32: out[i] = audio_float_to_s16(audio_read_le<float>(at)); break;
        }
    }
    return out;
}

std::span<const std::byte> FrameCarry::add(const std::byte* bytes, std::size_t length) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(delivered_));
    if (bytes)
        pending_.insert(pending_.end(), bytes, bytes + length);
    else
        pending_.insert(pending_.end(), length, std::byte{0});
    delivered_ = pending_.size() / frame_bytes_ * frame_bytes_;
    return std::span<const std::byte>(pending_.data(), delivered_);
}

}  // namespace platform::audio
