#include "providers/cloud/errors.h"

namespace providers::cloud {

using api::ApiError;
using api::ErrorCode;

ApiError malformed_reply() {
    return ApiError::make(ErrorCode::invalid_provider_response,
                          "Provider returned an incomplete or malformed transcription response.", true);
}

ApiError unsupported_selection() {
    return ApiError::make(ErrorCode::unsupported_capability, "Selected provider/model is not supported by this cloud adapter.",
                          false);
}

ApiError unsupported_mime() {
    return ApiError::make(ErrorCode::unsupported_capability,
                          "Audio MIME type is unsupported by this adapter. Export a supported audio container.", false);
}

ApiError audio_too_large() {
    return ApiError::make(ErrorCode::unsupported_capability,
                          "Audio is empty or exceeds the provider request-size limit. Saved audio is retained; use a "
                          "smaller decodable file or another provider.",
                          false);
}

ApiError saved_audio_unreadable() {
    return ApiError::make(ErrorCode::storage_failed, "Saved audio could not be read.", true);
}

}  // namespace providers::cloud
