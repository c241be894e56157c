#pragma once
// What each cloud speech service accepts, checked before any audio is read or sent: the models
// this adapter serves, languages, vocabulary hints, a finished recording, the audio container and
// the largest upload.
#include "api_error.h"
#include "jobs/records.h"
#include "providers/records.h"
#include "recordings/records.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace providers::cloud {

// The MIME type sent with the audio and the file extension of its form part ("wav", "mp3", ...).
struct AudioType {
    std::string mime_type;
    std::string extension;

    bool operator==(const AudioType&) const = default;
};

// The largest upload (head and audio bytes) a provider takes; equal to it is accepted.
std::uint64_t max_upload_bytes(ProviderId provider);
// A Gemini body up to this length goes inline; a longer one takes the file route.
inline constexpr std::uint64_t gemini_inline_limit = 20'000'000;
// unsupported_capability unless 1 <= upload_length <= max_upload_bytes(provider).
api::Result<void> check_upload_length(ProviderId provider, std::uint64_t upload_length);

// The declared type cut at ";", trimmed and lower-cased, mapped for `provider`; a type the
// provider is not sent is unsupported_mime.
api::Result<AudioType> mime_type(ProviderId provider, std::string_view declared);

// Whether the first bytes of a file (at most 12 are looked at) carry the signature of the
// container named by `extension`. An unknown extension matches nothing.
bool container_matches(std::string_view extension, std::span<const std::uint8_t> first_bytes);

// First failure wins: model, output language, a finished recording, language, hint count, hint
// bytes, hint content, then the MIME type, whose answer is the result.
api::Result<AudioType> check_request_limits(ProviderId provider, const recordings::RecordingMetadata& metadata,
                                            const jobs::TranscriptionOptions& options);

}  // namespace providers::cloud
