#pragma once
// Request tracing: one event per answered request. The event holds the method, the path
// without its query, the status and the duration; headers and bodies are never part of it, so
// neither `authorization` values nor uploaded audio can reach a log.
#include "http/router.h"

#include <cstdint>
#include <functional>
#include <string>

namespace http {

struct TraceEvent {
    enum class Level : std::uint8_t { debug, error };
    Level level = Level::debug;  // error for 5xx answers
    Method method = Method::get;
    std::string path;
    int status = 0;
    double duration_ms = 0;
};

using TraceSink = std::function<void(const TraceEvent&)>;

// A layer that reports each answer to `sink`; it changes no answer. `sink` may be empty.
Layer request_tracing(TraceSink sink);

}  // namespace http
