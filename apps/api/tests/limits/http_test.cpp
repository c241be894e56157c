#include "limits/http.h"

#include "../http/frame_support.h"
#include "api_error_http.h"
#include "http/test_client.h"
#include "runtime/sync.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using http::Method;
using http::Request;
using http::Response;
using limits::http::HttpLimits;
using limits::setting::MapEnvironment;

TEST(HttpLimitsFromEnvironment, defaults_give_sixteen_slots_and_the_one_gib_upload_room) {
    auto limits = HttpLimits::from_environment(MapEnvironment{});
    ASSERT_TRUE(limits);
    EXPECT_EQ((*limits)->slot_count, 16u);
    EXPECT_EQ((*limits)->request_slots.available(), 16u);
    EXPECT_EQ((*limits)->recordings_body_limit, 1'073'807'360u);
    EXPECT_EQ((*limits)->upload_idle, std::chrono::seconds(30));
}

TEST(HttpLimitsFromEnvironment, large_values_saturate_instead_of_wrapping) {
    auto limits = HttpLimits::from_environment(MapEnvironment{
        {"TAMBLE_MAX_UPLOAD_BYTES", "18446744073709551615"}, {"TAMBLE_UPLOAD_CONCURRENCY", "4611686018427387904"}});
    ASSERT_TRUE(limits);
    EXPECT_EQ((*limits)->recordings_body_limit, UINT64_MAX);
    EXPECT_EQ((*limits)->slot_count, UINT64_MAX);
}

TEST(HttpLimitsFromEnvironment, the_upload_size_has_its_own_error_after_the_common_limits) {
    struct Case {
        MapEnvironment env;
        std::optional<std::string_view> message;  // nothing: accepted
        std::uint64_t recordings_limit = 0;
    };
    const Case cases[] = {
        {{{"TAMBLE_MAX_UPLOAD_BYTES", "1000"}}, {}, 66'536},
        {{{"TAMBLE_MAX_UPLOAD_BYTES", "\xff\xfe"}}, {}, 1'073'807'360},  // not UTF-8: as if absent
        {{{"TAMBLE_MAX_UPLOAD_BYTES", "0"}}, "Invalid TAMBLE_MAX_UPLOAD_BYTES configuration."},
        {{{"TAMBLE_MAX_UPLOAD_BYTES", ""}}, "Invalid TAMBLE_MAX_UPLOAD_BYTES configuration."},
        {{{"TAMBLE_MAX_UPLOAD_BYTES", "x"}, {"TAMBLE_UPLOAD_CONCURRENCY", "0"}},
         "TAMBLE_UPLOAD_CONCURRENCY must be a positive integer."},
    };
    for (const auto& c : cases) {
        auto limits = HttpLimits::from_environment(c.env);
        if (!c.message) {
            ASSERT_TRUE(limits);
            EXPECT_EQ((*limits)->recordings_body_limit, c.recordings_limit);
            continue;
        }
        ASSERT_FALSE(limits) << *c.message;
        EXPECT_EQ(limits.error(), api::ApiError::make(api::ErrorCode::invalid_request, std::string(*c.message), false));
    }
}

TEST(BodyCap, is_chosen_by_exact_method_and_path) {
    HttpLimits limits(16, 1'073'807'360, std::chrono::seconds(30));
    struct Case {
        Method method;
        std::string_view path;
        std::uint64_t cap;
    };
    const Case cases[] = {
        {Method::post, "/api/v1/recordings", 1'073'807'360},
        {Method::get, "/api/v1/recordings", 2'097'152},
        {Method::put, "/api/v1/recordings", 2'097'152},
        {Method::post, "/api/v1/recordings/", 2'097'152},
        {Method::post, "/API/v1/recordings", 2'097'152},
        {Method::post, "/api/v1/recording%73", 2'097'152},
        {Method::patch, "/api/v1/recordings/67e55044-10b1-426f-9247-bb680e5fe0c8/upload", 2'097'152},
        {Method::post, "/api/v1/transcriptions/preview", 67'141'632},
        {Method::get, "/api/v1/transcriptions/preview", 2'097'152},
        {Method::post, "/api/v1/transcriptions", 2'097'152},
        {Method::post, "", 2'097'152},
    };
    for (const auto& c : cases) EXPECT_EQ(limits::http::body_cap(limits, c.method, c.path), c.cap) << c.path;
}

// Reads the whole body (the route's own limit off) and answers with its size, or with the
// reading error's text.
rt::Task<Response> count_body(Request request) {
    auto body = co_await http::collect(request.body, request.body_limit.bytes);
    if (!body) co_return Response::text(400, body.error().message);
    co_return Response::text(200, std::to_string(body->size()));
}

// Reads frame by frame and counts the bytes as they arrive, so a test knows what the reader has
// taken before it moves the clock.
rt::Task<Response> trickle_reader(std::atomic<std::size_t>& received, Request request) {
    for (;;) {
        auto frame = co_await request.body.next();
        if (auto* data = std::get_if<http::Data>(&frame)) received += data->bytes.size();
        if (auto* error = std::get_if<http::BodyError>(&frame)) co_return Response::text(400, error->message);
        if (std::holds_alternative<http::End>(frame)) co_return Response::text(200, std::to_string(received.load()));
    }
}

// Waits for `gate` before it reads anything.
rt::Task<Response> read_after_gate(rt::Notify& gate, std::atomic<bool>& waiting, Request request) {
    auto opened = gate.notified();
    waiting = true;
    co_await std::move(opened);
    co_return co_await count_body(std::move(request));
}

class LimitLayerTest : public ::testing::Test {
protected:
    http::TestClient client(const MapEnvironment& env = MapEnvironment{}) {
        auto limits = HttpLimits::from_environment(env);
        EXPECT_TRUE(limits);
        http::RouteTable table(http::BodyLimit::off());
        table.post("/api/v1/recordings", count_body);
        table.patch("/api/v1/recordings/{id:uuid}/upload", count_body);
        table.post("/api/v1/transcriptions/preview", count_body);
        table.post("/api/v1/trickle", [this](Request request) { return trickle_reader(received_, std::move(request)); });
        table.post("/api/v1/slow", [this](Request request) { return read_after_gate(gate_, waiting_, std::move(request)); });
        return http::TestClient(
            http::Router::build(std::move(table), http::static_fallback(),
                                {limits::http::limit_request(std::move(*limits), clock_)}),
            runtime_.executor());
    }

    rt::Runtime runtime_{2};
    std::shared_ptr<http::ManualClock> clock_ = std::make_shared<http::ManualClock>();
    rt::Notify gate_;
    std::atomic<bool> waiting_{false};
    std::atomic<std::size_t> received_{0};
};

TEST_F(LimitLayerTest, a_body_of_exactly_the_cap_passes_and_one_byte_more_fails) {
    auto client = this->client(MapEnvironment{{"TAMBLE_MAX_UPLOAD_BYTES", "1000"}});
    const std::string upload = "/api/v1/recordings/67e55044-10b1-426f-9247-bb680e5fe0c8/upload";
    struct Case {
        Method method;
        std::string target;
        std::size_t size;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {Method::post, "/api/v1/recordings", 66'536, 200, "66536"},
        {Method::post, "/api/v1/recordings", 66'537, 400, "length limit exceeded"},
        {Method::post, "/api/v1/recordings?retry=1", 66'536, 200, "66536"},
        {Method::patch, upload, 2'097'152, 200, "2097152"},
        {Method::patch, upload, 2'097'153, 400, "length limit exceeded"},
        {Method::post, "/api/v1/transcriptions/preview", 3 * 1024 * 1024, 200, "3145728"},
        {Method::post, "/api/v1/transcriptions/preview", 67'141'632, 200, "67141632"},
        {Method::post, "/api/v1/transcriptions/preview", 67'141'633, 400, "length limit exceeded"},
    };
    for (const auto& c : cases) {
        auto answer = client.call(c.method, c.target, {}, std::string(c.size, 'a'));
        EXPECT_EQ(answer.status, c.status) << c.target << " " << c.size;
        EXPECT_EQ(answer.body, c.body) << c.target << " " << c.size;
    }
}

TEST_F(LimitLayerTest, the_cap_fails_at_the_frame_that_crosses_it) {
    auto client = this->client(MapEnvironment{{"TAMBLE_MAX_UPLOAD_BYTES", "1000"}});
    auto request = http::request_for(Method::post, "/api/v1/recordings");
    auto [writer, body] = http::body_pipe();
    request.body = std::move(body);
    writer.write(std::string(66'000, 'a'));
    writer.write(std::string(536, 'a'));  // exactly at the cap
    writer.write("b");
    writer.finish();
    auto answer = client.send(std::move(request));
    EXPECT_EQ(answer.body, "length limit exceeded");
}

TEST_F(LimitLayerTest, a_body_that_keeps_delivering_within_the_idle_time_never_times_out) {
    auto client = this->client();
    auto request = http::request_for(Method::post, "/api/v1/trickle");
    auto [writer, body] = http::body_pipe();
    request.body = std::move(body);
    auto answer = client.start(std::move(request));
    for (std::size_t i = 1; i <= 4; ++i) {
        writer.write("x");
        ASSERT_TRUE(frame_test::eventually([&] { return received_ == i; }));
        clock_->advance(std::chrono::seconds(29));
    }
    writer.finish();
    auto done = answer.get();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "4");
}

TEST_F(LimitLayerTest, the_idle_deadline_fires_on_the_clock_and_not_before) {
    auto client = this->client();
    auto request = http::request_for(Method::post, "/api/v1/trickle");
    auto [writer, body] = http::body_pipe();
    request.body = std::move(body);
    auto answer = client.start(std::move(request));
    writer.write("x");
    ASSERT_TRUE(frame_test::eventually([&] { return received_ == 1; }));
    clock_->advance(std::chrono::seconds(30) - std::chrono::milliseconds(1));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(clock_->armed_timers(), 1u);
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto done = answer.get();
    EXPECT_EQ(done.status, 400);
    EXPECT_EQ(done.body, "request body idle deadline");
}

TEST_F(LimitLayerTest, the_idle_time_follows_the_configured_seconds) {
    auto client = this->client(MapEnvironment{{"TAMBLE_UPLOAD_IDLE_SECONDS", "5"}});
    auto request = http::request_for(Method::post, "/api/v1/recordings");
    auto [writer, body] = http::body_pipe();
    request.body = std::move(body);
    auto answer = client.start(std::move(request));
    ASSERT_TRUE(frame_test::eventually([&] { return clock_->armed_timers() == 1; }));
    clock_->advance(std::chrono::seconds(5) - std::chrono::milliseconds(1));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock_->advance(std::chrono::milliseconds(1));
    auto done = answer.get();
    EXPECT_EQ(done.body, "request body idle deadline");
}

TEST_F(LimitLayerTest, the_deadline_starts_when_the_layer_runs_not_at_the_first_read) {
    auto client = this->client();
    struct Case {
        std::chrono::seconds wait_before_reading;
        int status;
        std::string_view body;
    };
    const Case cases[] = {
        {std::chrono::seconds(29), 200, "18"},
        {std::chrono::seconds(31), 400, "request body idle deadline"},
    };
    for (const auto& c : cases) {
        waiting_ = false;
        auto request = http::request_for(Method::post, "/api/v1/slow");
        request.body = http::Body::from_bytes("complete all along");
        auto answer = client.start(std::move(request));
        ASSERT_TRUE(frame_test::eventually([&] { return waiting_.load(); }));
        clock_->advance(c.wait_before_reading);
        gate_.notify_waiters();
        auto done = answer.get();
        EXPECT_EQ(done.status, c.status) << c.wait_before_reading.count();
        EXPECT_EQ(done.body, c.body) << c.wait_before_reading.count();
    }
}

}  // namespace

namespace {

TEST(IdleDeadlineOnTheSteadyClock, a_silent_body_fails_once_the_idle_time_has_passed) {
    rt::Runtime runtime(2);
    auto limits = HttpLimits::from_environment(MapEnvironment{{"TAMBLE_UPLOAD_IDLE_SECONDS", "1"}});
    ASSERT_TRUE(limits);
    http::RouteTable table(http::BodyLimit::off());
    table.post("/api/v1/recordings", count_body);
    http::TestClient client(
        http::Router::build(std::move(table), http::static_fallback(),
                            {limits::http::limit_request(std::move(*limits), http::steady_clock(runtime.executor()))}),
        runtime.executor());
    auto request = http::request_for(Method::post, "/api/v1/recordings");
    auto [writer, body] = http::body_pipe();
    request.body = std::move(body);
    writer.write("x");
    const auto started = std::chrono::steady_clock::now();
    auto answer = client.start(std::move(request));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(answer.get().body, "request body idle deadline");
}

}  // namespace
