#include "http/tracing.h"

#include "frame_support.h"
#include "http/test_client.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

rt::Task<http::Response> fails(http::Request) { co_return http::Response::text(503, "down"); }

TEST(RequestTracing, reports_method_path_and_status_without_query_headers_or_body) {
    rt::Runtime runtime(1);
    std::mutex mutex;
    std::vector<http::TraceEvent> events;
    auto sink = [&](const http::TraceEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    http::RouteTable table;
    table.post("/api/v1/up", frame_test::replies("fine"));
    table.get("/api/v1/down", fails);
    http::TestClient client(
        http::Router::build(std::move(table), http::static_fallback(), {http::request_tracing(sink)}),
        runtime.executor());

    auto answer = client.call(http::Method::post, "/api/v1/up?key=secret-query",
                              {{"authorization", "Bearer secret-token"}}, "secret-body");
    EXPECT_EQ(answer.body, "fine");
    client.get("/api/v1/down");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].method, http::Method::post);
    EXPECT_EQ(events[0].path, "/api/v1/up");
    EXPECT_EQ(events[0].status, 200);
    EXPECT_EQ(events[0].level, http::TraceEvent::Level::debug);
    EXPECT_GE(events[0].duration_ms, 0.0);
    EXPECT_EQ(events[1].status, 503);
    EXPECT_EQ(events[1].level, http::TraceEvent::Level::error);
}

}  // namespace
