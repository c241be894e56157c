#include "http/tracing.h"

#include <chrono>

namespace http {
namespace {

rt::Task<Response> trace(const TraceSink& sink, Request request, const Next& next) {
    if (!sink) co_return co_await next(std::move(request));
    TraceEvent event;
    event.method = request.method;
    event.path = request.path;
    const auto start = std::chrono::steady_clock::now();
    Response response = co_await next(std::move(request));
    event.status = response.status;
    event.level = response.status >= 500 ? TraceEvent::Level::error : TraceEvent::Level::debug;
    event.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sink(event);
    co_return response;
}

}  // namespace

Layer request_tracing(TraceSink sink) {
    return [sink = std::move(sink)](Request request, const Next& next) { return trace(sink, std::move(request), next); };
}

}  // namespace http
