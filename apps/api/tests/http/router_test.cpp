#include "http/router.h"

#include "frame_support.h"
#include "http/test_client.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using frame_test::replies;
using http::Method;
using http::Request;
using http::Response;

rt::Task<Response> echo_params(Request request) {
    std::string text = std::string(http::to_text(request.method)) + " " + request.path;
    if (auto id = request.params.text("id")) text += " id=" + std::string(*id);
    if (auto id = request.params.uuid("id")) text += " uuid=" + id->to_string();
    if (auto name = request.params.text("name")) text += " name=" + std::string(*name);
    auto response = Response::text(200, std::move(text));
    response.headers.set("x-route", "echo");
    co_return response;
}

rt::Task<Response> report_limit(Request request) {
    const auto limit = request.body_limit.bytes;
    co_return Response::text(200, limit ? std::to_string(*limit) : "off");
}

rt::Task<Response> throws(Request) {
    throw std::runtime_error("handler fault");
    co_return Response::with_status(200);
}

class RouterTest : public ::testing::Test {
protected:
    http::TestClient client_for(http::RouteTable table, std::vector<http::Layer> layers = {}) {
        return http::TestClient(http::Router::build(std::move(table), http::static_fallback(), std::move(layers)),
                                runtime_.executor());
    }
    rt::Runtime runtime_{2};
};

TEST_F(RouterTest, literal_segments_win_over_parameters_wherever_they_differ) {
    http::RouteTable table;
    table.get("/api/v1/jobs/{id}", replies("job"));
    table.get("/api/v1/jobs/latest", replies("latest"));
    table.get("/a/b/c", replies("abc"));
    table.get("/a/{id}/d", replies("a-param-d"));
    auto client = client_for(std::move(table));

    struct Case {
        std::string_view target;
        int status;
        std::string_view body;
    };
    const Case cases[] = {
        {"/api/v1/jobs/latest", 200, "latest"},
        {"/api/v1/jobs/other", 200, "job"},
        {"/api/v1/jobs/other?x=1&y=/latest", 200, "job"},  // the query never takes part
        {"/a/b/c", 200, "abc"},
        {"/a/b/d", 200, "a-param-d"},
        {"/api/v1/jobs/", 404, ""},  // a parameter needs a non-empty segment
        {"/api/v1/jobs/x/", 404, ""},
        {"/api/v1/jobs", 404, ""},
        {"/API/v1/jobs/latest", 404, ""},
    };
    for (const auto& c : cases) {
        auto answer = client.get(c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
    }
}

TEST_F(RouterTest, parameters_reach_the_handler_percent_decoded) {
    http::RouteTable table;
    table.get("/files/{name}", echo_params);
    auto client = client_for(std::move(table));
    EXPECT_EQ(client.get("/files/a%20b%2Fc").body, "GET /files/a%20b%2Fc name=a b/c");
    EXPECT_EQ(client.get("/files/100%25").body, "GET /files/100%25 name=100%");
    EXPECT_EQ(client.get("/files/%zz").body, "GET /files/%zz name=%zz");

    auto bad = client.get("/files/%FF");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bad.body, "Invalid URL: path parameter `name` is not valid UTF-8");
}

TEST_F(RouterTest, uuid_parameters_accept_the_four_spellings_and_refuse_the_rest_before_the_handler) {
    http::RouteTable table;
    table.get("/batches/{id:uuid}", echo_params);
    auto client = client_for(std::move(table));
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string_view spelling : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto answer = client.get("/batches/" + std::string(spelling));
        EXPECT_EQ(answer.status, 200) << spelling;
        EXPECT_EQ(answer.header("x-route"), "echo");
        EXPECT_NE(answer.body.find(" uuid=" + id), std::string::npos) << answer.body;
    }
    for (std::string_view bad : {"abc", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                                 "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto answer = client.get("/batches/" + std::string(bad));
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_EQ(answer.body, "Invalid URL: path parameter `id` is not a UUID") << bad;
        EXPECT_EQ(answer.header("x-route"), "") << bad;
    }
}

TEST_F(RouterTest, a_path_without_the_method_answers_405_listing_the_methods_it_serves) {
    http::RouteTable table;
    table.get("/r", replies("get"));
    table.delete_("/r", replies("delete"));
    table.put("/r", replies("put"));
    table.post("/p", replies("post"));
    auto client = client_for(std::move(table));

    struct Case {
        Method method;
        std::string_view target;
        std::string_view allow;
    };
    const Case cases[] = {
        {Method::patch, "/r", "GET,HEAD,PUT,DELETE"},
        {Method::post, "/r?x=1", "GET,HEAD,PUT,DELETE"},
        {Method::options, "/r", "GET,HEAD,PUT,DELETE"},
        {Method::other, "/r", "GET,HEAD,PUT,DELETE"},
        {Method::get, "/p", "POST"},
        {Method::head, "/p", "POST"},
    };
    for (const auto& c : cases) {
        auto answer = client.call(c.method, c.target);
        EXPECT_EQ(answer.status, 405) << http::to_text(c.method) << " " << c.target;
        EXPECT_EQ(answer.header("allow"), c.allow) << http::to_text(c.method) << " " << c.target;
        EXPECT_EQ(answer.body, "");
    }
}

TEST_F(RouterTest, head_answers_like_get_without_a_body) {
    http::RouteTable table;
    table.get("/r/{id}", echo_params);
    auto client = client_for(std::move(table));
    auto get = client.call(Method::get, "/r/7");
    auto head = client.call(Method::head, "/r/7");
    EXPECT_EQ(get.body, "GET /r/7 id=7");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("x-route"), "echo");
    EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(head.body, "");
}

TEST_F(RouterTest, paths_no_route_names_go_to_the_fallback) {
    http::RouteTable table;
    table.get("/api/v1/health", replies("ok"));
    auto client = client_for(std::move(table));
    struct Case {
        Method method;
        std::string_view target;
        int status;
        std::string_view allow;
    };
    const Case cases[] = {
        {Method::get, "/api/v1/nothing", 404, ""},
        {Method::head, "/api/v1/nothing", 404, ""},
        {Method::get, "/api/v1/health/", 404, ""},
        {Method::get, "/api/v1//health", 404, ""},
        {Method::get, "", 404, ""},
        {Method::get, "/index.html", 404, ""},
        {Method::get, "/../../etc/passwd", 404, ""},
        {Method::post, "/api/v1/nothing", 405, "GET,HEAD"},
        {Method::delete_, "/index.html", 405, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        auto answer = client.call(c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.header("allow"), c.allow) << c.target;
        EXPECT_EQ(answer.body, "") << c.target;
    }
}

TEST_F(RouterTest, each_route_keeps_the_body_limit_of_the_table_it_came_from) {
    http::RouteTable standard;
    standard.post("/standard", report_limit);
    http::RouteTable settings(http::BodyLimit::of(65'536));
    settings.put("/settings", report_limit);
    http::RouteTable recordings;
    recordings.post("/recordings", report_limit);
    recordings.with_body_limit(http::BodyLimit::off());
    standard.merge(std::move(settings)).merge(std::move(recordings));
    auto client = client_for(std::move(standard));
    EXPECT_EQ(client.call(Method::post, "/standard").body, "2097152");
    EXPECT_EQ(client.call(Method::put, "/settings").body, "65536");
    EXPECT_EQ(client.call(Method::post, "/recordings").body, "off");
}

rt::Task<Response> record_layer(std::vector<std::string>& log, std::string name, Request request,
                                const http::Next& next) {
    log.push_back(name + " in");
    auto response = co_await next(std::move(request));
    log.push_back(name + " out");
    response.headers.add("x-layers", name);
    co_return response;
}

TEST_F(RouterTest, layers_wrap_routes_and_fallback_outermost_first) {
    std::vector<std::string> log;
    auto layer = [&log](std::string name) -> http::Layer {
        return [&log, name](Request request, const http::Next& next) {
            return record_layer(log, name, std::move(request), next);
        };
    };
    http::RouteTable table;
    table.get("/r", replies("r"));
    auto client = client_for(std::move(table), {layer("inner"), layer("outer")});
    client.get("/r");
    EXPECT_EQ(log, (std::vector<std::string>{"outer in", "inner in", "inner out", "outer out"}));
    auto missing = client.get("/missing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.get_all("x-layers"), (std::vector<std::string_view>{"inner", "outer"}));
}

TEST_F(RouterTest, a_handler_that_throws_is_answered_500) {
    http::RouteTable table;
    table.get("/boom", throws);
    auto client = client_for(std::move(table));
    auto answer = client.get("/boom");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Internal Server Error");
}

TEST_F(RouterTest, an_answering_router_answers_every_path_and_method) {
    http::TestClient client(http::Router::answering(replies("configuration")), runtime_.executor());
    for (auto method : {Method::get, Method::post, Method::patch, Method::other})
        for (std::string_view target : {"/api/v1/health", "/nothing", ""}) {
            auto answer = client.call(method, target);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "configuration");
        }
}

using RouteTableDeathTest = RouterTest;

TEST_F(RouteTableDeathTest, a_path_and_method_given_twice_aborts_construction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            http::RouteTable a;
            a.get("/api/v1/jobs/{id}", replies("a"));
            http::RouteTable b;
            b.get("/api/v1/jobs/{id}", replies("b"));
            a.merge(std::move(b));
        },
        "a path and method given twice: /api/v1/jobs/\\{id\\}");
    EXPECT_DEATH(
        {
            http::RouteTable a;
            a.get("/api/v1/jobs/{id}", replies("a"));
            a.post("/api/v1/jobs/{job}", replies("b"));
        },
        "one path with two parameter names");
}

TEST_F(RouterTest, one_path_may_be_served_by_several_tables_for_different_methods) {
    http::RouteTable a;
    a.get("/api/v1/recordings/{id}", replies("get"));
    http::RouteTable b;
    b.delete_("/api/v1/recordings/{id}", replies("delete"));
    a.merge(std::move(b));
    EXPECT_EQ(a.size(), 2u);
    auto client = client_for(std::move(a));
    EXPECT_EQ(client.call(Method::delete_, "/api/v1/recordings/x").body, "delete");
    EXPECT_EQ(client.call(Method::patch, "/api/v1/recordings/x").header("allow"), "GET,HEAD,DELETE");
}

TEST_F(RouterTest, a_built_router_lists_each_method_of_each_route_as_registered) {
    http::RouteTable a;
    a.get("/api/v1/recordings/{id}", replies("get"));
    a.post("/api/v1/recordings", replies("post"));
    http::RouteTable b;
    b.delete_("/api/v1/recordings/{id}", replies("delete"));
    a.merge(std::move(b));
    const auto router = http::Router::build(std::move(a), http::static_fallback(), {});
    EXPECT_EQ(router.routes(), (std::vector<http::RouteName>{{Method::get, "/api/v1/recordings/{id}"},
                                                             {Method::delete_, "/api/v1/recordings/{id}"},
                                                             {Method::post, "/api/v1/recordings"}}));
    EXPECT_TRUE(http::Router::answering(replies("all")).routes().empty());
}

}  // namespace
