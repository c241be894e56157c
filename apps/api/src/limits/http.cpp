#include "limits/http.h"

#include "api_error_http.h"
#include "http/text.h"

#include <limits>

namespace limits::http {
namespace {

using ::http::BodyError;
using ::http::BodySource;
using ::http::Frame;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

class IdleDeadlineSource final : public BodySource {
public:
    // Armed on wrapping, so the idle time counts from when the layer ran, not from the first read.
    IdleDeadlineSource(std::unique_ptr<BodySource> inner, std::shared_ptr<::http::Clock> clock,
                       std::chrono::seconds idle)
        : inner_(std::move(inner)), clock_(std::move(clock)), idle_(idle), deadline_(clock_->now() + idle_) {}

    Frame poll(const std::shared_ptr<::http::Waker>& waker) override {
        const auto now = clock_->now();
        // The deadline is checked before the inner body, so a reader that is itself too slow
        // fails even when data is waiting.
        if (expired_ || now >= deadline_) {
            expired_ = true;
            return BodyError{BodyError::Kind::timed_out, "request body idle deadline"};
        }
        Frame frame = inner_->poll(waker);
        if (auto* data = std::get_if<::http::Data>(&frame)) {
            if (!data->bytes.empty()) deadline_ = now + idle_;
        } else if (std::holds_alternative<::http::Pending>(frame)) {
            if (!timer_ || timer_waker_.lock() != waker) {
                timer_ = clock_->timer(waker);
                timer_waker_ = waker;
            }
            timer_->arm(deadline_);
        }
        return frame;
    }

private:
    std::unique_ptr<BodySource> inner_;
    std::shared_ptr<::http::Clock> clock_;
    std::chrono::seconds idle_;
    ::http::Instant deadline_;
    std::unique_ptr<::http::Timer> timer_;
    std::weak_ptr<::http::Waker> timer_waker_;
    bool expired_ = false;
};

class LengthCappedSource final : public BodySource {
public:
    LengthCappedSource(std::unique_ptr<BodySource> inner, std::uint64_t cap) : inner_(std::move(inner)), left_(cap) {}

    Frame poll(const std::shared_ptr<::http::Waker>& waker) override {
        // Once over the cap the body stays failed, so nobody mistakes the rest for a whole body.
        if (failed_) return ::http::length_limit_error();
        Frame frame = inner_->poll(waker);
        if (auto* data = std::get_if<::http::Data>(&frame)) {
            if (data->bytes.size() > left_) {
                left_ = 0;
                failed_ = true;
                return ::http::length_limit_error();
            }
            left_ -= data->bytes.size();
        }
        return frame;
    }

private:
    std::unique_ptr<BodySource> inner_;
    std::uint64_t left_;
    bool failed_ = false;
};

rt::Task<::http::Response> limit(const std::shared_ptr<HttpLimits>& limits,
                                 const std::shared_ptr<::http::Clock>& clock, ::http::Request request,
                                 const ::http::Next& next) {
    auto permit = limits->request_slots.try_acquire();
    if (!permit) co_return api::to_http_response(slots_full_error());
    const auto cap = body_cap(*limits, request.method, request.path);
    request.body = limit_body(std::move(request.body), cap, clock, limits->upload_idle);
    ::http::Response response = co_await next(std::move(request));
    // The slot is given back when the handler has answered, not when the answer is sent.
    permit.reset();
    co_return response;
}

}  // namespace

HttpLimits::HttpLimits(std::uint64_t slots, std::uint64_t recordings_body_limit, std::chrono::seconds upload_idle)
    : request_slots(static_cast<std::size_t>(slots)),
      slot_count(slots),
      recordings_body_limit(recordings_body_limit),
      upload_idle(upload_idle) {}

api::Result<std::uint64_t> max_upload_bytes(const setting::Environment& env) {
    constexpr std::uint64_t default_bytes = 1'073'741'824;
    const auto raw = env.get("TAMBLE_MAX_UPLOAD_BYTES");
    if (!raw || !::http::valid_utf8(*raw)) return default_bytes;
    if (auto value = setting::parse_count(*raw)) return *value;
    return base::fail(
        api::ApiError::make(api::ErrorCode::invalid_request, "Invalid TAMBLE_MAX_UPLOAD_BYTES configuration.", false));
}

api::Result<std::shared_ptr<HttpLimits>> HttpLimits::from_environment(const setting::Environment& env) {
    auto limits = setting::Limits::from_environment(env);
    if (!limits) return base::fail(std::move(limits.error()));
    auto upload = max_upload_bytes(env);
    if (!upload) return base::fail(std::move(upload.error()));
    static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "the slot count must fit the semaphore");
    return std::make_shared<HttpLimits>(saturating_mul(4, limits->upload_concurrency),
                                        saturating_add(*upload, upload_metadata_room), limits->upload_idle);
}

std::uint64_t body_cap(const HttpLimits& limits, ::http::Method method, std::string_view path) {
    if (path.empty()) path = "/";
    if (method != ::http::Method::post) return general_body_cap;
    if (path == "/api/v1/recordings") return limits.recordings_body_limit;
    if (path == "/api/v1/transcriptions/preview") return preview_body_cap;
    return general_body_cap;
}

::http::Body limit_body(::http::Body body, std::uint64_t cap, std::shared_ptr<::http::Clock> clock,
                        std::chrono::seconds idle) {
    auto deadline = std::make_unique<IdleDeadlineSource>(body.take_source(), std::move(clock), idle);
    return ::http::Body(std::make_unique<LengthCappedSource>(std::move(deadline), cap));
}

::http::Layer limit_request(std::shared_ptr<HttpLimits> limits, std::shared_ptr<::http::Clock> clock) {
    return [limits = std::move(limits), clock = std::move(clock)](::http::Request request, const ::http::Next& next) {
        return limit(limits, clock, std::move(request), next);
    };
}

api::ApiError slots_full_error() { return api::rate_limited("Request slots are full; retry later."); }

api::ApiError upload_stalled_error() {
    return api::ApiError::make(api::ErrorCode::provider_timeout,
                               "Upload stopped making progress; retry from retained client audio.", true);
}

}  // namespace limits::http
