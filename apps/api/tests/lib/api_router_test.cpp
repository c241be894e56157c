#include "lib/router.h"

#include "../http/frame_support.h"
#include "http/json_body.h"
#include "http/test_client.h"
#include "runtime/sync.h"
#include "security_headers.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace {

using http::Method;
using http::Request;
using http::Response;
using limits::setting::MapEnvironment;

using frame_test::StartProbe;

constexpr std::string_view health_body = R"({"service":"kasbon-tamble-api","status":"ok","version":"0.1.0"})";

void expect_security_headers(const http::ClientResponse& answer, std::string_view what) {
    for (const auto& [name, value] : api::security_header_values)
        EXPECT_EQ(answer.headers.get_all(name), std::vector<std::string_view>{value}) << what << ": " << name;
}

void expect_no_security_headers(const http::ClientResponse& answer, std::string_view what) {
    for (const auto& [name, value] : api::security_header_values)
        EXPECT_FALSE(answer.headers.contains(name)) << what << ": " << name;
}

// Holds every request until the test opens the gate.
struct Gate {
    rt::Notify opened;
    std::atomic<int> entered{0};
};

rt::Task<Response> wait_at_gate(Gate& gate, Request) {
    auto opened = gate.opened.notified();
    ++gate.entered;
    co_await std::move(opened);
    co_return Response::text(200, "through");
}

rt::Task<Response> read_start(Request request) {
    auto payload = co_await http::read_json_body<StartProbe>(request);
    if (!payload) co_return http::standard_rejection(payload.error());
    co_return Response::text(200, "started");
}

rt::Task<Response> count_upload(Request request) {
    auto body = co_await http::collect(request.body, request.body_limit.bytes);
    if (!body) co_return Response::text(400, body.error().message);
    co_return Response::text(200, std::to_string(body->size()));
}

class ApiRouterTest : public ::testing::Test {
protected:
    http::TestClient client(const MapEnvironment& env) {
        env_ = env;
        lib::ModuleRouters modules;
        modules.recordings.post("/api/v1/recordings", count_upload);
        modules.jobs.get("/api/v1/jobs/{id:uuid}",
                         [this](Request request) { return wait_at_gate(gate_, std::move(request)); });
        modules.jobs.post("/api/v1/batches/{id:uuid}/start", read_start);
        lib::RouterServices services;
        services.env = &env_;
        return http::TestClient(lib::api_router(runtime_.executor(), std::move(modules), std::move(services)),
                                runtime_.executor());
    }

    rt::Runtime runtime_{4};
    MapEnvironment env_;
    Gate gate_;
};

TEST_F(ApiRouterTest, health_answers_its_exact_bytes_with_the_security_headers) {
    auto client = this->client({});
    auto answer = client.get("/api/v1/health");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, health_body);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    expect_security_headers(answer, "GET health");
    EXPECT_EQ(answer.headers.size(), 7u);

    auto head = client.call(Method::head, "/api/v1/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "application/json");
    expect_security_headers(head, "HEAD health");
}

TEST_F(ApiRouterTest, other_methods_and_unknown_paths_get_405_and_404_with_the_security_headers) {
    auto client = this->client({});
    auto patch = client.call(Method::patch, "/api/v1/health");
    EXPECT_EQ(patch.status, 405);
    EXPECT_EQ(patch.header("allow"), "GET,HEAD");
    expect_security_headers(patch, "PATCH health");

    for (std::string_view target : {"/api/v1/nothing", "/api/v1/jobs/67e55044-10b1-426f-9247-bb680e5fe0c8/x", "/"}) {
        auto missing = client.get(target);
        EXPECT_EQ(missing.status, 404) << target;
        EXPECT_EQ(missing.body, "") << target;
        expect_security_headers(missing, target);
    }
    auto bad_id = client.get("/api/v1/jobs/not-a-uuid");
    EXPECT_EQ(bad_id.status, 400);
    expect_security_headers(bad_id, "bad id");
    EXPECT_EQ(gate_.entered.load(), 0);
}

TEST_F(ApiRouterTest, the_seventeenth_request_while_sixteen_run_is_refused_at_once) {
    auto client = this->client({});
    const std::string job = "/api/v1/jobs/67e55044-10b1-426f-9247-bb680e5fe0c8";
    std::vector<std::future<http::ClientResponse>> running;
    for (int i = 0; i < 16; ++i) running.push_back(client.start(http::request_for(Method::get, job)));
    ASSERT_TRUE(frame_test::eventually([&] { return gate_.entered == 16; }));

    for (std::string_view target : {std::string_view(job), std::string_view("/api/v1/nothing"),
                                    std::string_view("/api/v1/health")}) {
        auto refused = client.get(target);
        EXPECT_EQ(refused.status, 429) << target;
        EXPECT_EQ(refused.header("retry-after"), "30") << target;
        EXPECT_EQ(refused.header("content-type"), "application/json") << target;
        EXPECT_EQ(refused.body,
                  R"({"api_version":"1","error":{"code":"rate_limited","message":"Request slots are full; retry later.","retryable":true}})")
            << target;
        expect_security_headers(refused, target);
    }
    EXPECT_EQ(gate_.entered.load(), 16);

    gate_.opened.notify_waiters();
    for (auto& answer : running) EXPECT_EQ(answer.get().body, "through");
    // Every slot came back.
    EXPECT_EQ(client.get("/api/v1/health").status, 200);
}

TEST_F(ApiRouterTest, the_slot_count_follows_the_upload_concurrency) {
    auto client = this->client({{"TAMBLE_UPLOAD_CONCURRENCY", "1"}});
    const std::string job = "/api/v1/jobs/67e55044-10b1-426f-9247-bb680e5fe0c8";
    std::vector<std::future<http::ClientResponse>> running;
    for (int i = 0; i < 4; ++i) running.push_back(client.start(http::request_for(Method::get, job)));
    ASSERT_TRUE(frame_test::eventually([&] { return gate_.entered == 4; }));
    EXPECT_EQ(client.get("/api/v1/health").status, 429);
    gate_.opened.notify_waiters();
    for (auto& answer : running) EXPECT_EQ(answer.get().status, 200);
}

TEST_F(ApiRouterTest, bodies_are_held_to_the_request_cap_and_the_route_limit) {
    auto client = this->client({{"TAMBLE_MAX_UPLOAD_BYTES", "3000000"}});
    const std::string start = "/api/v1/batches/67e55044-10b1-426f-9247-bb680e5fe0c8/start";
    const std::string envelope = R"({"api_version":"1","data":{"acknowledge_paid":true}})";
    const http::Headers json{{"content-type", "application/json"}};
    auto padded = [&](std::size_t size) { return envelope + std::string(size - envelope.size(), ' '); };

    auto at_cap = client.call(Method::post, start, json, padded(2'097'152));
    EXPECT_EQ(at_cap.status, 200);
    EXPECT_EQ(at_cap.body, "started");
    auto over = client.call(Method::post, start, json, padded(2'097'153));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    expect_security_headers(over, "over the cap");

    // The recordings upload has no route limit of its own: only its larger cap applies.
    EXPECT_EQ(client.call(Method::post, "/api/v1/recordings", {}, std::string(3'065'536, 'a')).body, "3065536");
    EXPECT_EQ(client.call(Method::post, "/api/v1/recordings", {}, std::string(3'065'537, 'a')).body,
              "length limit exceeded");
}

TEST_F(ApiRouterTest, an_invalid_limit_answers_its_configuration_error_on_every_path) {
    struct Case {
        MapEnvironment env;
        std::string_view message;
    };
    const Case cases[] = {
        {{{"TAMBLE_UPLOAD_CONCURRENCY", "0"}}, "TAMBLE_UPLOAD_CONCURRENCY must be a positive integer."},
        {{{"TAMBLE_STORAGE_BYTES", "18446744073709551616"}}, "TAMBLE_STORAGE_BYTES must be a positive integer."},
        {{{"TAMBLE_MAX_JOBS", " 7"}}, "TAMBLE_MAX_JOBS must be a positive integer."},
        {{{"TAMBLE_DEVICE_STORAGE_BYTES", ""}}, "TAMBLE_DEVICE_STORAGE_BYTES must be a positive integer."},
        {{{"TAMBLE_UPLOAD_IDLE_SECONDS", "86401"}}, "Idle/work timeouts must be integers between 1 and 86400 seconds."},
        {{{"TAMBLE_WORK_TIMEOUT_SECONDS", "0"}}, "Idle/work timeouts must be integers between 1 and 86400 seconds."},
        {{{"TAMBLE_MAX_UPLOAD_BYTES", "-1"}}, "Invalid TAMBLE_MAX_UPLOAD_BYTES configuration."},
    };
    for (const auto& c : cases) {
        auto client = this->client(c.env);
        const std::string body = R"({"api_version":"1","error":{"code":"invalid_request","message":")" +
                                 std::string(c.message) + R"(","retryable":false}})";
        const std::pair<Method, std::string_view> requests[] = {
            {Method::get, "/api/v1/health"},
            {Method::get, "/api/v1/nothing"},
            {Method::patch, "/api/v1/health"},
            {Method::post, "/api/v1/recordings"},
            {Method::get, "/api/v1/jobs/67e55044-10b1-426f-9247-bb680e5fe0c8"},
        };
        for (const auto& [method, target] : requests) {
            auto answer = client.call(method, target);
            EXPECT_EQ(answer.status, 400) << c.message << " " << target;
            EXPECT_EQ(answer.body, body) << target;
            EXPECT_EQ(answer.header("content-type"), "application/json");
            EXPECT_EQ(answer.header("retry-after"), "");
            expect_no_security_headers(answer, target);
        }
        EXPECT_EQ(gate_.entered.load(), 0);
    }
}

TEST_F(ApiRouterTest, the_providers_route_answers_an_error_until_its_source_exists) {
    auto client = this->client({});
    auto answer = client.get("/api/v1/providers");
    EXPECT_EQ(answer.status, 501);
    EXPECT_EQ(answer.body,
              R"({"api_version":"1","error":{"code":"not_implemented","message":"Provider status is not available yet.","retryable":false}})");
    expect_security_headers(answer, "providers");
}

using ApiRouterDeathTest = ApiRouterTest;

TEST_F(ApiRouterDeathTest, a_module_that_repeats_a_route_aborts_start_up) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            lib::ModuleRouters modules;
            modules.settings.get("/api/v1/health", frame_test::replies("again"));
            lib::RouterServices services;
            services.env = &env_;
            lib::api_router(runtime_.executor(), std::move(modules), std::move(services));
        },
        "a path and method given twice: /api/v1/health");
}

}  // namespace
