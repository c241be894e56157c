#pragma once
// Small builders shared by the local speech tests: PCM buffers, WAV files, opened recordings.
#include "jobs/records.h"
#include "recordings/records.h"
#include "runtime/runtime.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace local_stt::testing {

inline void put_sample(std::string& pcm, std::int16_t s) {
    pcm += static_cast<char>(s & 0xFF);
    pcm += static_cast<char>((static_cast<std::uint16_t>(s) >> 8) & 0xFF);
}

// A sine of `hz` at `amplitude` for `bytes` bytes of 16 kHz PCM.
inline std::string tone(std::size_t bytes, double hz = 200.0, double amplitude = 8000.0, double rate = 16000.0) {
    std::string pcm;
    pcm.reserve(bytes);
    for (std::size_t i = 0; pcm.size() < bytes; ++i)
        put_sample(pcm, static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    return pcm;
}

inline std::string silence(std::size_t bytes) { return std::string(bytes, '\0'); }

// Interleaved 16-bit PCM in a RIFF file.
inline std::string wav_file(const std::string& pcm, std::uint32_t rate, std::uint16_t channels) {
    auto u32 = [](std::string& o, std::uint32_t v) { for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto u16 = [](std::string& o, std::uint16_t v) { o += static_cast<char>(v & 0xFF); o += static_cast<char>(v >> 8); };
    std::string out = "RIFF";
    u32(out, static_cast<std::uint32_t>(36 + pcm.size()));
    out += "WAVEfmt ";
    u32(out, 16);
    u16(out, 1);
    u16(out, channels);
    u32(out, rate);
    u32(out, rate * channels * 2);
    u16(out, static_cast<std::uint16_t>(channels * 2));
    u16(out, 16);
    out += "data";
    u32(out, static_cast<std::uint32_t>(pcm.size()));
    return out + pcm;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline recordings::OpenedAudio opened(const std::filesystem::path& audio, std::string mime) {
    recordings::OpenedAudio o;
    o.metadata.id = base::Uuid::random_v4();
    o.metadata.mime_type = std::move(mime);
    o.metadata.byte_length = std::filesystem::file_size(audio);
    o.audio_path = audio;
    return o;
}

inline jobs::TranscriptionOptions local_options(std::string model = "whisper-tiny") {
    jobs::TranscriptionOptions o;
    o.selection = providers::ModelSelection{providers::ProviderId::local, std::move(model)};
    return o;
}

template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task) {
    return rt::block_on(runtime, std::move(task));
}

}  // namespace local_stt::testing
