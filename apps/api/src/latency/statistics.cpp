#include "latency/statistics.h"

#include "api_error_http.h"
#include "http/json_body.h"
#include "latency/record.h"
#include "runtime/runtime.h"

namespace latency {

rt::Task<http::Response> statistics_latency(LatencyFileSource source, http::Request) {
    auto located = co_await source();
    if (!located) co_return api::to_http_response(std::move(located.error()));
    // Read without the file lock: a change in progress is seen before or after.
    auto read = [file = std::move(*located)] { return load(file); };
    Export document;
    try {
        document.records = co_await rt::blocking(std::move(read));
    } catch (...) {
        document.records.clear();
    }
    co_return http::envelope_response(std::move(document));
}

http::RouteTable statistics_routes(LatencyFileSource source) {
    http::RouteTable table;
    table.get("/api/v1/statistics/latency",
              [source = std::move(source)](http::Request request) { return statistics_latency(source, std::move(request)); });
    return table;
}

}  // namespace latency
