#include "local_stt/pcm.h"

#include "dictation_audio/resampler.h"
#include "dictation_audio/wav.h"
#include "local_stt/errors.h"
#include "local_stt/mixed.h"
#include "local_stt/process.h"
#include "platform/files.h"
#include "runtime/runtime.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace local_stt::pcm {
namespace {

using api::ApiError;
using api::ErrorCode;

ApiError cannot_read() { return ApiError::make(ErrorCode::audio_not_saved, "Cannot read saved PCM audio.", true); }

std::string_view trim_unicode(std::string_view s) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
    std::int32_t start = 0, end = static_cast<std::int32_t>(s.size());
    while (start < end) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(b, next, end, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(b, start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

api::Result<std::string> converter_container(std::string_view mime_type) {
    const std::string_view type = trim_unicode(mime_type.substr(0, mime_type.find(';')));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> table = {{
        {"audio/wav", "wav"}, {"audio/wave", "wav"}, {"audio/x-wav", "wav"}, {"audio/mpeg", "mp3"},
        {"audio/flac", "flac"}, {"audio/x-flac", "flac"}, {"audio/ogg", "ogg"}, {"application/ogg", "ogg"},
        {"audio/mp4", "mov"}, {"video/mp4", "mov"}, {"audio/x-m4a", "mov"}, {"audio/webm", "matroska"},
        {"video/webm", "matroska"},
    }};
    for (const auto& [mime, format] : table)
        if (mime == type) return std::string(format);
    return base::fail(ApiError::make(ErrorCode::unsupported_capability, "Local transcription does not support this audio container.", false));
}

std::vector<std::string> converter_arguments(std::string_view container, const std::filesystem::path& input) {
    return {"-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-f", std::string(container), "-i", input.string(),
            "-vn", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", "-f", "s16le", "pipe:1"};
}

api::Result<std::optional<std::string>> read_chunks(const std::filesystem::path& path, std::uint64_t byte_limit, bool raw) {
    auto file = platform::files::open_read(path);
    if (!file) return base::fail(cannot_read());
    std::string bytes(12, '\0');
    std::size_t have = 0;
    while (have < 12) {
        const ssize_t got = ::read(file->fd(), bytes.data() + have, 12 - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::optional<std::string>{};
        have += static_cast<std::size_t>(got);
    }
    const std::string_view magic(bytes.data(), 4);
    if ((magic != "RIFF" && magic != "RF64") || std::string_view(bytes.data() + 8, 4) != "WAVE") return std::optional<std::string>{};
    // At most the limit and one byte more after the 12 already read.
    std::string chunk(65'536, '\0');
    for (;;) {
        if (bytes.size() > byte_limit) break;
        const ssize_t got = ::read(file->fd(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::fail(cannot_read());
        if (got == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    *file = platform::files::File();
    if (bytes.size() > byte_limit) return base::fail(audio_too_large());
    auto wav = dictation_audio::read_wav(bytes);
    if (!wav) return std::optional<std::string>{};
    auto resampler = dictation_audio::Resampler::create(wav->sample_rate, wav->channels);
    if (!resampler) return base::fail(cannot_read());
    std::vector<std::int16_t> out, in;
    const std::size_t chunk_bytes = static_cast<std::size_t>(wav->channels) * 8'192;
    for (std::size_t at = 0; at < wav->pcm.size(); at += chunk_bytes) {
        const std::size_t n = std::min(chunk_bytes, wav->pcm.size() - at);
        in.resize(n / 2);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<std::int16_t>(wav->pcm[at + 2 * i] | (wav->pcm[at + 2 * i + 1] << 8));
        if (!resampler->push(in, out)) return base::fail(cannot_read());
        if (out.size() > byte_limit / 2) return base::fail(audio_too_large());
    }
    if (!resampler->finish(out)) return base::fail(cannot_read());
    if (out.size() > byte_limit / 2) return base::fail(audio_too_large());
    std::string pcm(out.size() * 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        pcm[2 * i] = static_cast<char>(out[i] & 0xFF);
        pcm[2 * i + 1] = static_cast<char>((static_cast<std::uint16_t>(out[i]) >> 8) & 0xFF);
    }
    if (raw) return std::optional<std::string>(std::move(pcm));
    return std::optional<std::string>(mixed::wav_window(pcm));
}

rt::Task<api::Result<std::string>> convert_saved_audio(recordings::OpenedAudio audio, Config config) {
    auto container = converter_container(audio.metadata.mime_type);
    if (!container) co_return base::fail(std::move(container.error()));

    struct Checked {
        std::filesystem::path canonical;
        std::uint64_t length = 0;
    };
    auto check = [path = audio.audio_path]() -> std::optional<Checked> {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(path, ec);
        if (ec) return std::nullopt;
        auto status = platform::files::lstat(canonical);
        if (!status || status->type != platform::files::FileType::regular || status->size == 0) return std::nullopt;
        return Checked{canonical, status->size};
    };
    std::optional<Checked> checked;
    try {
        checked = co_await rt::blocking(std::move(check));
    } catch (...) {
    }
    if (!checked) co_return base::fail(saved_audio_unreadable());
    if (checked->length != audio.metadata.byte_length)
        co_return base::fail(ApiError::make(ErrorCode::audio_not_saved, "Saved audio length does not match its metadata.", false));
    if (checked->length > config.max_audio_bytes) co_return base::fail(audio_too_large());

    auto arguments = converter_arguments(*container, checked->canonical);
    // The stored path, not the canonical one, as the recording store named it.
    auto native = [path = audio.audio_path, limit = config.max_audio_bytes] { return read_chunks(path, limit, true); };
    api::Result<std::optional<std::string>> decoded = std::optional<std::string>{};
    try {
        decoded = co_await rt::blocking(std::move(native));
    } catch (...) {
        co_return base::fail(ApiError::make(ErrorCode::provider_failed, "PCM conversion failed; saved audio is retained.", true));
    }
    if (!decoded) co_return base::fail(std::move(decoded.error()));
    std::string pcm;
    if (decoded->has_value()) {
        pcm = std::move(**decoded);
    } else {
        auto converted = co_await process::run_converter(config.converter_path, std::move(arguments), config.timeout, config.max_audio_bytes);
        if (!converted) co_return base::fail(std::move(converted.error()));
        pcm = std::move(*converted);
    }
    if (pcm.empty() || pcm.size() % 2 != 0) co_return base::fail(malformed_output());
    co_return pcm;
}

}  // namespace local_stt::pcm
