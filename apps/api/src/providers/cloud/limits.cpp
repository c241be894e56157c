#include "providers/cloud/limits.h"

#include "local_stt/text.h"
#include "providers/cloud/errors.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace providers::cloud {
namespace {

using api::ApiError;
using api::ErrorCode;

constexpr std::string_view vocabulary_message =
    "Vocabulary hints must be short, nonempty single-line terms without angle brackets (128 terms / 8000 bytes maximum).";
constexpr std::string_view grok_vocabulary_message = "xAI vocabulary supports at most 100 keyterms of 50 characters each.";

bool serves_model(ProviderId provider, std::string_view model) {
    static constexpr std::array<std::string_view, 4> openai = {"whisper-1", "gpt-transcribe", "gpt-4o-transcribe",
                                                               "gpt-4o-mini-transcribe"};
    switch (provider) {
        case ProviderId::openai: return std::ranges::find(openai, model) != openai.end();
        case ProviderId::gemini: return model == "gemini-3.8-flash";
        case ProviderId::grok: return model == "grok-voice-transcribe-2.0";
        case ProviderId::local:
        case ProviderId::openrouter: return false;
    }
    return false;
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool acceptable_hint(std::string_view hint) {
    if (hint.size() > 256 || local_stt::trim_white_space(hint).empty()) return false;
    return hint.find_first_of("<>\r\n") == std::string_view::npos;
}

ApiError invalid(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }

}  // namespace

std::uint64_t max_upload_bytes(ProviderId provider) {
    switch (provider) {
        case ProviderId::openai: return 25'000'000;
        case ProviderId::grok: return 500'000'000;
        default: return 2'000'000'000;
    }
}

api::Result<void> check_upload_length(ProviderId provider, std::uint64_t upload_length) {
    if (upload_length == 0 || upload_length > max_upload_bytes(provider)) return base::fail(audio_too_large());
    return {};
}

api::Result<AudioType> mime_type(ProviderId provider, std::string_view declared) {
    std::string type(local_stt::trim_white_space(declared.substr(0, declared.find(';'))));
    std::ranges::transform(type, type.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    struct Row {
        std::string_view declared;
        std::string_view mime;
        std::string_view extension;
        bool gemini_only;
    };
    static constexpr std::array<Row, 14> table = {{
        {"audio/wav", "audio/wav", "wav", false},    {"audio/x-wav", "audio/wav", "wav", false},
        {"audio/wave", "audio/wav", "wav", false},   {"audio/mp3", "audio/mpeg", "mp3", false},
        {"audio/mpeg", "audio/mpeg", "mp3", false},  {"audio/mpga", "audio/mpeg", "mp3", false},
        {"audio/mp4", "audio/mp4", "m4a", false},    {"audio/m4a", "audio/mp4", "m4a", false},
        {"audio/x-m4a", "audio/mp4", "m4a", false},  {"audio/webm", "audio/webm", "webm", false},
        {"audio/ogg", "audio/ogg", "ogg", true},     {"audio/flac", "audio/flac", "flac", true},
        {"audio/aiff", "audio/aiff", "aiff", true},  {"audio/aac", "audio/aac", "aac", true},
    }};
    for (const auto& row : table) {
        if (row.declared != type) continue;
        if (row.gemini_only && provider != ProviderId::gemini) break;
        if (row.extension == "m4a" && provider == ProviderId::gemini) return AudioType{"audio/m4a", "m4a"};
        return AudioType{std::string(row.mime), std::string(row.extension)};
    }
    return base::fail(unsupported_mime());
}

bool container_matches(std::string_view extension, std::span<const std::uint8_t> first_bytes) {
    const auto b = first_bytes.first(std::min<std::size_t>(first_bytes.size(), 12));
    auto at = [&](std::size_t offset, std::string_view text) {
        return b.size() >= offset + text.size() && std::memcmp(b.data() + offset, text.data(), text.size()) == 0;
    };
    if (extension == "wav") return at(0, "RIFF") && at(8, "WAVE");
    if (extension == "m4a") return at(4, "ftyp");
    if (extension == "mp3") return at(0, "ID3") || (b.size() >= 2 && b[0] == 0xFF && b[1] >= 0xE0);
    if (extension == "ogg") return at(0, "OggS");
    if (extension == "aac") return b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0;
    if (extension == "webm") return at(0, "\x1A\x45\xDF\xA3");
    if (extension == "flac") return at(0, "fLaC");
    if (extension == "aiff") return at(0, "FORM") && at(8, "AIF") && (at(11, "F") || at(11, "C"));
    return false;
}

api::Result<AudioType> check_request_limits(ProviderId provider, const recordings::RecordingMetadata& metadata,
                                            const jobs::TranscriptionOptions& options) {
    if (options.selection.provider != provider || !serves_model(provider, options.selection.model))
        return base::fail(unsupported_selection());
    if (!std::holds_alternative<PreserveLanguage>(options.output_language))
        return base::fail(ApiError::make(ErrorCode::unsupported_capability,
                                         "Cloud transcription currently preserves speech; translation is not implemented.", false));
    // An interrupted capture is saved audio as final as a complete one; only one still being
    // captured is unfinished.
    if (metadata.capture_state == recordings::CaptureState::capturing)
        return base::fail(ApiError::make(ErrorCode::audio_not_saved, "Finalize saved audio before transcription.", true));
    const bool grok = provider == ProviderId::grok;
    if (grok && options.input_language != InputLanguage::en)
        return base::fail(ApiError::make(ErrorCode::unsupported_capability,
                                         "xAI does not publish Hebrew support; select another provider for Hebrew or mixed speech.",
                                         false));
    const auto& hints = options.vocabulary.hints;
    if (grok) {
        if (hints.size() > 100 || std::ranges::any_of(hints, [](const std::string& h) { return scalar_count(h) > 50; }))
            return base::fail(invalid(grok_vocabulary_message));
    } else if (hints.size() > 128) {
        return base::fail(invalid(vocabulary_message));
    }
    std::uint64_t total = 0;
    for (const auto& hint : hints) total += hint.size();
    if (total > 8'000) return base::fail(invalid(vocabulary_message));
    if (!std::ranges::all_of(hints, [](const std::string& h) { return acceptable_hint(h); }))
        return base::fail(invalid(vocabulary_message));
    return mime_type(provider, metadata.mime_type);
}

}  // namespace providers::cloud
