#pragma once
// GET /api/v1/statistics/latency: the stored latency records as an Envelope of Export. The route
// never fails because of the file: a missing or unreadable one answers an empty list.
#include "api_error.h"
#include "http/router.h"
#include "runtime/task.h"

#include <filesystem>
#include <functional>

namespace latency {

// Where the latency file lies, found through the API's runtime state; its error is the answer.
using LatencyFileSource = std::function<rt::Task<api::Result<std::filesystem::path>>()>;

rt::Task<http::Response> statistics_latency(LatencyFileSource source, http::Request request);

// The route, for the jobs router.
http::RouteTable statistics_routes(LatencyFileSource source);

}  // namespace latency
