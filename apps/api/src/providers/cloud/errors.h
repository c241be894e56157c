#pragma once
// The failures the cloud adapter shares between its request, its bodies and its reply reading,
// each a fixed code, retry flag and sentence, with no retry delay.
#include "api_error.h"

namespace providers::cloud {

// invalid_provider_response, retryable.
api::ApiError malformed_reply();
// unsupported_capability, not retryable: the selection names no model this adapter serves.
api::ApiError unsupported_selection();
// unsupported_capability, not retryable: the audio's MIME type cannot be sent to this provider.
api::ApiError unsupported_mime();
// unsupported_capability, not retryable: nothing to send, or more than the provider takes.
api::ApiError audio_too_large();
// storage_failed, retryable: the saved audio could not be read (or no longer matches).
api::ApiError saved_audio_unreadable();

}  // namespace providers::cloud
