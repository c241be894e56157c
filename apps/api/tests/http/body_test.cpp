#include "http/body.h"

#include "frame_support.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using http::BodyError;

rt::Task<base::Expected<std::string, BodyError>> collect_owned(http::Body body, std::optional<std::uint64_t> limit) {
    co_return co_await http::collect(body, limit);
}

class BodyTest : public ::testing::Test {
protected:
    base::Expected<std::string, BodyError> collect(http::Body body, std::optional<std::uint64_t> limit = std::nullopt) {
        return rt::block_on(runtime_, collect_owned(std::move(body), limit));
    }
    rt::Runtime runtime_{2};
};

TEST_F(BodyTest, collect_fails_as_soon_as_the_limit_is_passed) {
    struct Case {
        std::vector<std::string> chunks;
        std::uint64_t limit;
        bool passes;
    };
    const Case cases[] = {
        {{"12345"}, 5, true},
        {{"123456"}, 5, false},
        {{"123", "45"}, 5, true},
        {{"123", "456"}, 5, false},
        {{}, 0, true},
        {{"1"}, 0, false},
    };
    for (const auto& c : cases) {
        auto [writer, body] = http::body_pipe();
        std::string all;
        for (const auto& chunk : c.chunks) {
            writer.write(chunk);
            all += chunk;
        }
        writer.finish();
        auto result = collect(std::move(body), c.limit);
        if (c.passes) {
            ASSERT_TRUE(result) << all;
            EXPECT_EQ(*result, all);
        } else {
            ASSERT_FALSE(result) << all;
            EXPECT_EQ(result.error(), http::length_limit_error());
            EXPECT_EQ(result.error().message, "length limit exceeded");
        }
    }
}

TEST_F(BodyTest, a_pipe_delivers_what_another_thread_writes_in_order) {
    auto [writer, body] = http::body_pipe();
    std::thread producer([w = std::move(writer)]() mutable {
        for (int i = 0; i < 200; ++i) {
            w.write(std::to_string(i) + ",");
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        w.finish();
    });
    auto result = collect(std::move(body));
    producer.join();
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + ",";
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, expected);
}

TEST_F(BodyTest, a_writer_that_goes_away_before_finishing_fails_the_body) {
    auto [writer, body] = http::body_pipe();
    writer.write("partial");
    { auto gone = std::move(writer); }
    auto result = collect(std::move(body));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BodyError::Kind::io);
}

TEST_F(BodyTest, a_failure_reaches_the_reader_after_the_data_before_it) {
    auto [writer, body] = http::body_pipe();
    writer.write("abc");
    writer.fail("stream broke");
    writer.finish();  // too late: the failure stands
    auto first = rt::block_on(runtime_, body.next());
    ASSERT_TRUE(std::holds_alternative<http::Data>(first));
    EXPECT_EQ(std::get<http::Data>(first).bytes, "abc");
    auto second = rt::block_on(runtime_, body.next());
    ASSERT_TRUE(std::holds_alternative<BodyError>(second));
    EXPECT_EQ(std::get<BodyError>(second).message, "stream broke");
}

rt::Task<void> send_chunks(http::BodyWriter& writer, std::atomic<int>& sent, std::atomic<bool>& stopped) {
    for (int i = 0; i < 100; ++i) {
        if (!co_await writer.send(std::string(10, 'x'))) break;
        ++sent;
    }
    stopped = true;
}

TEST_F(BodyTest, send_waits_for_room_and_stops_once_the_reader_is_gone) {
    auto pipe = http::body_pipe(25);
    std::atomic<int> sent{0};
    std::atomic<bool> stopped{false};
    std::thread producer([&] { rt::block_on(runtime_, send_chunks(pipe.writer, sent, stopped)); });
    // Three chunks fit below the capacity; the fourth waits for the reader.
    EXPECT_TRUE(frame_test::eventually([&] { return sent == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sent.load(), 3);
    auto frame = rt::block_on(runtime_, pipe.body.next());
    EXPECT_TRUE(std::holds_alternative<http::Data>(frame));
    EXPECT_TRUE(frame_test::eventually([&] { return sent == 4; }));
    EXPECT_FALSE(stopped.load());
    { auto dropped = std::move(pipe.body); }
    producer.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(sent.load(), 4);
    EXPECT_FALSE(pipe.writer.reader_alive());
}

TEST_F(BodyTest, a_fixed_body_shows_its_bytes_until_read) {
    auto body = http::Body::from_bytes("hello");
    ASSERT_NE(body.buffered(), nullptr);
    EXPECT_EQ(*body.buffered(), "hello");
    auto frame = rt::block_on(runtime_, body.next());
    EXPECT_EQ(std::get<http::Data>(frame).bytes, "hello");
    EXPECT_EQ(body.buffered(), nullptr);
    EXPECT_TRUE(std::holds_alternative<http::End>(rt::block_on(runtime_, body.next())));
}

}  // namespace
