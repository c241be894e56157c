#include "local_stt/errors.h"

#include <string>

namespace local_stt {

using api::ApiError;
using api::ErrorCode;

ApiError timed_out() { return ApiError::make(ErrorCode::provider_timeout, std::string(timed_out_message), true); }
ApiError local_worker_unreachable() {
    return ApiError::make(ErrorCode::provider_unavailable, std::string(unreachable_message), true);
}
ApiError malformed_output() {
    return ApiError::make(ErrorCode::invalid_provider_response, std::string(malformed_output_message), true);
}
ApiError saved_audio_unreadable() { return ApiError::make(ErrorCode::audio_not_saved, std::string(unreadable_message), false); }
ApiError audio_too_large() {
    return ApiError::make(ErrorCode::unsupported_capability, std::string(byte_limit_message), false);
}
ApiError conversion_failed() {
    return ApiError::make(ErrorCode::provider_failed, std::string(conversion_failed_message), true);
}
ApiError saved_audio_file_error() { return saved_audio_unreadable(); }

}  // namespace local_stt
