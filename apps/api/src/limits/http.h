#pragma once
// The request-limit layer of the API router: request slots taken without waiting, a body cap
// chosen by method and path, and the idle deadline of request bodies.
#include "api_error.h"
#include "http/clock.h"
#include "http/router.h"
#include "limits/setting.h"
#include "runtime/sync.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace limits::http {

inline constexpr std::uint64_t general_body_cap = 2'097'152;    // 2 MiB
inline constexpr std::uint64_t preview_body_cap = 67'141'632;   // 64 MiB + 32 KiB
inline constexpr std::uint64_t upload_metadata_room = 65'536;   // added to the upload size

struct HttpLimits {
    HttpLimits(std::uint64_t slots, std::uint64_t recordings_body_limit, std::chrono::seconds upload_idle);

    rt::Semaphore request_slots;  // never waited on
    std::uint64_t slot_count;
    std::uint64_t recordings_body_limit;  // TAMBLE_MAX_UPLOAD_BYTES + 64 KiB, saturating
    std::chrono::seconds upload_idle;

    // Limits::from_environment, then TAMBLE_MAX_UPLOAD_BYTES; slots are 4 × upload_concurrency,
    // saturating.
    static api::Result<std::shared_ptr<HttpLimits>> from_environment(
        const setting::Environment& env = setting::process_environment());
};

// TAMBLE_MAX_UPLOAD_BYTES by the count rule; a value that is not valid UTF-8 counts as absent.
api::Result<std::uint64_t> max_upload_bytes(const setting::Environment& env);

// POST /api/v1/recordings: the recordings limit; POST /api/v1/transcriptions/preview: the preview
// cap; everything else 2 MiB. The path is compared byte for byte, without its query.
std::uint64_t body_cap(const HttpLimits& limits, ::http::Method method, std::string_view path);

// The body as a handler sees it behind the layer: at most `cap` bytes, and failing with
// "request body idle deadline" once no data arrived for `idle`. The deadline is armed here, when
// the layer wraps the body, so a handler that waits longer than `idle` before its first read gets
// the error even for a body that was complete all along.
::http::Body limit_body(::http::Body body, std::uint64_t cap, std::shared_ptr<::http::Clock> clock,
                        std::chrono::seconds idle);

::http::Layer limit_request(std::shared_ptr<HttpLimits> limits, std::shared_ptr<::http::Clock> clock);

// rate_limited, "Request slots are full; retry later."
api::ApiError slots_full_error();
// provider_timeout, retryable: what the upload answers when its body stops or overflows.
api::ApiError upload_stalled_error();

}  // namespace limits::http
