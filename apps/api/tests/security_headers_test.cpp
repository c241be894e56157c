#include "security_headers.h"

#include "http/test_client.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

namespace {

rt::Task<http::Response> sets_its_own_headers(http::Request) {
    auto response = http::Response::text(201, "made");
    response.headers.set("cache-control", "max-age=3600");
    response.headers.add("Content-Security-Policy", "default-src *");
    response.headers.add("content-security-policy", "script-src *");
    response.headers.set("retry-after", "7");
    response.headers.set("x-frame-options", "DENY");
    co_return response;
}

TEST(SecurityHeaders, replace_what_a_handler_set_and_leave_other_headers_alone) {
    rt::Runtime runtime(1);
    http::RouteTable table;
    table.post("/made", sets_its_own_headers);
    http::TestClient client(http::Router::build(std::move(table), http::static_fallback(), {api::security_headers()}),
                            runtime.executor());
    for (std::string_view target : {"/made", "/missing"}) {
        auto answer = client.call(http::Method::post, target);
        for (const auto& [name, value] : api::security_header_values)
            EXPECT_EQ(answer.headers.get_all(name), std::vector<std::string_view>{value}) << target << " " << name;
    }
    auto made = client.call(http::Method::post, "/made");
    EXPECT_EQ(made.status, 201);
    EXPECT_EQ(made.body, "made");
    EXPECT_EQ(made.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(made.header("retry-after"), "7");
    EXPECT_EQ(made.headers.size(), 8u);
    EXPECT_EQ(client.call(http::Method::post, "/missing").status, 405);
}

TEST(SecurityHeaders, values_are_the_fixed_visible_ascii_constants) {
    http::Headers headers;
    api::apply_security_headers(headers);
    ASSERT_EQ(headers.size(), 6u);
    auto entry = headers.begin();
    for (const auto& [name, value] : api::security_header_values) {
        EXPECT_EQ(entry->first, name);
        EXPECT_EQ(entry->second, value);
        for (char c : value) EXPECT_TRUE(c >= 32 && c <= 126) << name;
        ++entry;
    }
    EXPECT_EQ(headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(headers.get("content-security-policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "font-src 'self'; media-src 'self' blob:; connect-src 'self' blob:; object-src 'none'; base-uri "
              "'none'; form-action 'self'; frame-src 'self'; frame-ancestors 'self'");
    EXPECT_EQ(headers.get("permissions-policy"), "microphone=(self), camera=(), geolocation=()");
}

}  // namespace
