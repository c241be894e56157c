#include "providers/cloud/limits.h"

#include "providers/cloud/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using providers::ProviderId;
using providers::cloud::AudioType;

const std::string vocabulary_message =
    "Vocabulary hints must be short, nonempty single-line terms without angle brackets (128 terms / 8000 bytes maximum).";
const std::string grok_vocabulary_message = "xAI vocabulary supports at most 100 keyterms of 50 characters each.";

jobs::TranscriptionOptions options(ProviderId provider, std::string model, std::vector<std::string> hints = {},
                                   providers::InputLanguage language = providers::InputLanguage::en) {
    jobs::TranscriptionOptions o;
    o.selection = {provider, std::move(model)};
    o.input_language = language;
    o.vocabulary.hints = std::move(hints);
    return o;
}

recordings::RecordingMetadata wav_metadata(recordings::CaptureState state = recordings::CaptureState::complete) {
    recordings::RecordingMetadata m;
    m.mime_type = "audio/wav";
    m.byte_length = 1000;
    m.capture_state = state;
    return m;
}

std::string hebrew_letters(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xD7\x90";  // alef
    return out;
}

TEST(CloudRequestLimits, TheFirstFailingCheckDecides) {
    using providers::InputLanguage;
    using recordings::CaptureState;
    struct Case {
        std::string name;
        ProviderId backend;
        jobs::TranscriptionOptions options;
        recordings::RecordingMetadata metadata = wav_metadata();
        std::optional<std::string> message;  // none: accepted
    };
    auto translated = options(ProviderId::openai, "whisper-1");
    translated.output_language = providers::TranslateLanguage{providers::TextLanguage::he};
    auto ogg = wav_metadata();
    ogg.mime_type = "audio/ogg";
    const std::string model_message = "Selected provider/model is not supported by this cloud adapter.";
    const std::string xai_language = "xAI does not publish Hebrew support; select another provider for Hebrew or mixed speech.";
    const Case cases[] = {
        {"openai model", ProviderId::openai, options(ProviderId::openai, "gpt-4o-transcribe"), wav_metadata(), std::nullopt},
        {"openai model selected as gemini", ProviderId::gemini, options(ProviderId::gemini, "gpt-4o-transcribe"), wav_metadata(), model_message},
        {"selection of another provider", ProviderId::openai, options(ProviderId::gemini, "whisper-1"), wav_metadata(), model_message},
        {"letter case counts", ProviderId::openai, options(ProviderId::openai, "Whisper-1"), wav_metadata(), model_message},
        {"gemini model", ProviderId::gemini, options(ProviderId::gemini, "gemini-3.8-flash"), wav_metadata(), std::nullopt},
        {"grok model", ProviderId::grok, options(ProviderId::grok, "grok-voice-transcribe-2.0"), wav_metadata(), std::nullopt},
        {"openrouter serves no speech", ProviderId::openrouter, options(ProviderId::openrouter, "whisper-1"), wav_metadata(), model_message},
        {"translation before an unfinished recording", ProviderId::openai, translated, wav_metadata(CaptureState::capturing),
         "Cloud transcription currently preserves speech; translation is not implemented."},
        {"still capturing", ProviderId::openai, options(ProviderId::openai, "whisper-1"), wav_metadata(CaptureState::capturing),
         "Finalize saved audio before transcription."},
        {"interrupted capture is saved audio", ProviderId::openai, options(ProviderId::openai, "whisper-1"),
         wav_metadata(CaptureState::interrupted), std::nullopt},
        {"grok, mixed speech, no hints", ProviderId::grok,
         options(ProviderId::grok, "grok-voice-transcribe-2.0", {}, InputLanguage::mixed), wav_metadata(), xai_language},
        {"grok, Hebrew", ProviderId::grok, options(ProviderId::grok, "grok-voice-transcribe-2.0", {}, InputLanguage::he),
         wav_metadata(), xai_language},
        {"grok, 100 hints of 50 characters", ProviderId::grok,
         options(ProviderId::grok, "grok-voice-transcribe-2.0", std::vector<std::string>(100, std::string(50, 'a'))),
         wav_metadata(), std::nullopt},
        {"grok, 101 hints", ProviderId::grok,
         options(ProviderId::grok, "grok-voice-transcribe-2.0", std::vector<std::string>(101, "a")), wav_metadata(),
         grok_vocabulary_message},
        {"grok, a hint of 51 characters", ProviderId::grok,
         options(ProviderId::grok, "grok-voice-transcribe-2.0", {std::string(51, 'a')}), wav_metadata(), grok_vocabulary_message},
        {"grok, 50 Hebrew letters are 50 characters", ProviderId::grok,
         options(ProviderId::grok, "grok-voice-transcribe-2.0", {hebrew_letters(50)}), wav_metadata(), std::nullopt},
        {"grok, Hebrew hints count their bytes", ProviderId::grok,
         options(ProviderId::grok, "grok-voice-transcribe-2.0", std::vector<std::string>(81, hebrew_letters(50))),
         wav_metadata(), vocabulary_message},
        {"openai, 128 hints", ProviderId::openai, options(ProviderId::openai, "whisper-1", std::vector<std::string>(128, "a")),
         wav_metadata(), std::nullopt},
        {"openai, 129 hints", ProviderId::openai, options(ProviderId::openai, "whisper-1", std::vector<std::string>(129, "a")),
         wav_metadata(), vocabulary_message},
        {"8,000 bytes in all", ProviderId::openai, options(ProviderId::openai, "whisper-1", std::vector<std::string>(40, std::string(200, 'a'))),
         wav_metadata(), std::nullopt},
        {"8,001 bytes in all", ProviderId::openai,
         options(ProviderId::openai, "whisper-1", [] {
             std::vector<std::string> h(40, std::string(200, 'a'));
             h.back() += "b";
             return h;
         }()),
         wav_metadata(), vocabulary_message},
        {"a hint of 256 bytes", ProviderId::gemini, options(ProviderId::gemini, "gemini-3.8-flash", {std::string(256, 'a')}),
         wav_metadata(), std::nullopt},
        {"a hint of 257 bytes", ProviderId::gemini, options(ProviderId::gemini, "gemini-3.8-flash", {std::string(257, 'a')}),
         wav_metadata(), vocabulary_message},
        {"two spaces", ProviderId::openai, options(ProviderId::openai, "whisper-1", {"  "}), wav_metadata(), vocabulary_message},
        {"no-break spaces only", ProviderId::openai, options(ProviderId::openai, "whisper-1", {"\xC2\xA0\xC2\xA0"}), wav_metadata(),
         vocabulary_message},
        {"a word between spaces", ProviderId::openai, options(ProviderId::openai, "whisper-1", {" word "}), wav_metadata(), std::nullopt},
        {"a tab inside", ProviderId::openai, options(ProviderId::openai, "whisper-1", {"a\tb"}), wav_metadata(), std::nullopt},
        {"a less-than sign", ProviderId::openai, options(ProviderId::openai, "whisper-1", {"a<b"}), wav_metadata(), vocabulary_message},
        {"a line feed", ProviderId::openai, options(ProviderId::openai, "whisper-1", {"a\nb"}), wav_metadata(), vocabulary_message},
        {"the second hint is the bad one", ProviderId::openai, options(ProviderId::openai, "whisper-1", {"fine", "a>"}),
         wav_metadata(), vocabulary_message},
        {"ogg to openai", ProviderId::openai, options(ProviderId::openai, "whisper-1"), ogg,
         "Audio MIME type is unsupported by this adapter. Export a supported audio container."},
        {"ogg to gemini", ProviderId::gemini, options(ProviderId::gemini, "gemini-3.8-flash"), ogg, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::check_request_limits(c.backend, c.metadata, c.options);
        ASSERT_EQ(result.has_value(), !c.message) << c.name;
        if (c.message) {
            EXPECT_EQ(result.error().message, *c.message) << c.name;
        }
    }
}

TEST(CloudRequestLimits, OnlyAnUnfinishedRecordingMayBeRetried) {
    struct Case {
        recordings::RecordingMetadata metadata;
        jobs::TranscriptionOptions options;
        api::ErrorCode code;
        bool retryable;
    };
    const Case cases[] = {
        {wav_metadata(recordings::CaptureState::capturing), options(ProviderId::openai, "whisper-1"), api::ErrorCode::audio_not_saved, true},
        {wav_metadata(), options(ProviderId::openai, "whisper-2"), api::ErrorCode::unsupported_capability, false},
        {wav_metadata(), options(ProviderId::openai, "whisper-1", {""}), api::ErrorCode::invalid_request, false},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::check_request_limits(ProviderId::openai, c.metadata, c.options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().retryable, c.retryable);
        EXPECT_FALSE(result.error().retry_after_ms);
    }
}

TEST(CloudMimeType, MapsTheDeclaredTypeForEachProvider) {
    struct Case {
        std::string declared;
        ProviderId provider;
        std::optional<AudioType> sent;
    };
    const Case cases[] = {
        {"audio/wav", ProviderId::openai, AudioType{"audio/wav", "wav"}},
        {"audio/x-wav", ProviderId::grok, AudioType{"audio/wav", "wav"}},
        {"audio/wave", ProviderId::gemini, AudioType{"audio/wav", "wav"}},
        {"Audio/MPEG; codecs=mp3", ProviderId::openai, AudioType{"audio/mpeg", "mp3"}},
        {"  audio/mp3  ", ProviderId::openai, AudioType{"audio/mpeg", "mp3"}},
        {"audio/mpga", ProviderId::grok, AudioType{"audio/mpeg", "mp3"}},
        {"audio/mp4", ProviderId::openai, AudioType{"audio/mp4", "m4a"}},
        {"audio/x-m4a", ProviderId::grok, AudioType{"audio/mp4", "m4a"}},
        {"audio/m4a", ProviderId::gemini, AudioType{"audio/m4a", "m4a"}},
        {"audio/mp4", ProviderId::gemini, AudioType{"audio/m4a", "m4a"}},
        {"audio/webm", ProviderId::grok, AudioType{"audio/webm", "webm"}},
        {"audio/ogg", ProviderId::gemini, AudioType{"audio/ogg", "ogg"}},
        {"audio/ogg", ProviderId::openai, std::nullopt},
        {"audio/flac", ProviderId::gemini, AudioType{"audio/flac", "flac"}},
        {"audio/flac", ProviderId::grok, std::nullopt},
        {"audio/aiff", ProviderId::gemini, AudioType{"audio/aiff", "aiff"}},
        {"audio/aac", ProviderId::gemini, AudioType{"audio/aac", "aac"}},
        {"audio/aac", ProviderId::openai, std::nullopt},
        {"audio/x-flac", ProviderId::gemini, std::nullopt},
        {"audio/wav x", ProviderId::openai, std::nullopt},
        {"", ProviderId::openai, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::mime_type(c.provider, c.declared);
        ASSERT_EQ(result.has_value(), c.sent.has_value()) << c.declared;
        if (c.sent)
            EXPECT_EQ(*result, *c.sent) << c.declared;
        else
            EXPECT_EQ(result.error(), providers::cloud::unsupported_mime()) << c.declared;
    }
}

TEST(CloudContainer, RecognisesEachSignatureFromTheFirstBytes) {
    struct Case {
        std::string extension;
        std::string bytes;
        bool matches;
    };
    const Case cases[] = {
        {"wav", std::string("RIFF\x24\0\0\0WAVE", 12), true},
        {"wav", std::string("RIFF\x24\0\0\0WAV", 11), false},
        {"wav", std::string("RIFX\x24\0\0\0WAVE", 12), false},
        {"wav", std::string("RF64\xff\xff\xff\xffWAVE", 12), false},
        {"m4a", std::string("\0\0\0\x20" "ftyp", 8), true},
        {"m4a", std::string("\0\0\0\x20" "fty", 7), false},
        {"mp3", "ID3\x04", true},
        {"mp3", "\xFF\xFB\x90", true},
        {"mp3", "\xFF\xDF", false},
        {"mp3", "\xFF", false},
        {"ogg", "OggS\0", true},
        {"ogg", "Ogg", false},
        {"aac", "\xFF\xF1", true},
        {"aac", "\xFF\xF9", true},
        {"aac", "\xFF\xFB", false},
        {"webm", "\x1A\x45\xDF\xA3\x01", true},
        {"webm", "\x1A\x45\xDF", false},
        {"flac", "fLaC", true},
        {"flac", "fLaX", false},
        {"aiff", std::string("FORM\0\0\0\0AIFF", 12), true},
        {"aiff", std::string("FORM\0\0\0\0AIFC", 12), true},
        {"aiff", std::string("FORM\0\0\0\0AIFX", 12), false},
        {"aiff", std::string("FORM\0\0\0\0AIF", 11), false},
        {"wma", std::string("RIFF\x24\0\0\0WAVE", 12), false},
    };
    for (const auto& c : cases) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(providers::cloud::container_matches(c.extension, bytes), c.matches) << c.extension << " " << c.bytes.size();
    }
}

TEST(CloudUploadLength, TheLimitItselfIsAccepted) {
    struct Case {
        ProviderId provider;
        std::uint64_t length;
        bool accepted;
    };
    const Case cases[] = {
        {ProviderId::openai, 25'000'000, true},  {ProviderId::openai, 25'000'001, false},
        {ProviderId::openai, 0, false},          {ProviderId::grok, 500'000'000, true},
        {ProviderId::grok, 500'000'001, false},  {ProviderId::gemini, 2'000'000'000, true},
        {ProviderId::gemini, 2'000'000'001, false}, {ProviderId::gemini, 1, true},
    };
    for (const auto& c : cases) {
        auto result = providers::cloud::check_upload_length(c.provider, c.length);
        EXPECT_EQ(result.has_value(), c.accepted) << c.length;
        if (!result) {
            EXPECT_EQ(result.error(), providers::cloud::audio_too_large());
        }
    }
}

}  // namespace
