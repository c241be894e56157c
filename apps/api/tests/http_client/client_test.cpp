// The outbound HTTP client against a local HTTPS server with a CA of its own.
#include "http_client/client.h"

#include "fake_https_server.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>

namespace http_client {
namespace {

using fake_https::Reply;
using std::chrono::milliseconds;

class ClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new platform::testing::ScratchDir("sorvane-http-client");
        std::string error;
        auto made = fake_https::make_certificates(scratch_->path() / "tls", &error);
        ASSERT_TRUE(made) << error;
        certificates_ = new fake_https::Certificates(*made);
    }
    static void TearDownTestSuite() {
        delete certificates_;
        delete scratch_;
    }

    void SetUp() override {
        ASSERT_NE(certificates_, nullptr);
        server_ = fake_https::Server::start(certificates_);
        ASSERT_TRUE(server_);
    }

    Client client(ClientOptions options = {}) {
        options.ca_file = certificates_->ca_file.string();
        auto made = Client::create(std::move(options));
        EXPECT_TRUE(made);
        return *made;
    }

    Request get(std::string path) {
        Request request;
        request.url = server_->base_url() + path;
        request.body_limit = 1 << 20;
        return request;
    }

    Outcome run(const Client& c, Request request) { return rt::block_on(runtime_, c.perform(std::move(request))); }

    // A source of `size` bytes of a repeating pattern, failing with `error` once `fail_after` bytes went.
    static BodySource pattern(std::uint64_t size, std::optional<std::uint64_t> fail_after = std::nullopt,
                              std::string error = "Saved audio changed.") {
        auto sent = std::make_shared<std::uint64_t>(0);
        BodySource source;
        source.size = size;
        source.read = [sent, size, fail_after, error](std::span<std::byte> into) -> base::Expected<std::size_t, std::string> {
            if (fail_after && *sent >= *fail_after) return base::fail(error);
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - *sent));
            if (fail_after) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *fail_after - *sent));
            for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<std::byte>((*sent + i) % 251);
            *sent += n;
            return n;
        };
        return source;
    }
    static std::string pattern_text(std::uint64_t size) {
        std::string text(size, '\0');
        for (std::uint64_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
        return text;
    }

    static inline platform::testing::ScratchDir* scratch_ = nullptr;
    static inline fake_https::Certificates* certificates_ = nullptr;
    std::unique_ptr<fake_https::Server> server_;
    rt::Runtime runtime_{2};
};

TEST_F(ClientTest, trusts_the_configured_ca_and_hands_back_every_header) {
    server_->handle("GET", "/v1/models", [](const fake_https::RecordedRequest&) {
        Reply reply = Reply::json(200, R"({"data":[]})");
        reply.headers.push_back({"x-repeat", "one"});
        reply.headers.push_back({"X-Repeat", "two"});
        return reply;
    });
    auto answer = run(client(), get("/v1/models"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"data":[]})");
    EXPECT_TRUE(answer->body_read);
    EXPECT_EQ(answer->headers.count("x-repeat"), 2u);
    auto [first, last] = answer->headers.equal_range("x-repeat");
    EXPECT_EQ(first->second, "one");
    EXPECT_EQ(std::next(first)->second, "two");
    EXPECT_EQ(answer->header("content-type"), "application/json");
}

TEST_F(ClientTest, refuses_a_server_the_trusted_certificates_do_not_vouch_for) {
    server_->handle("GET", "/v1/models", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    // The system's certificates do not know the test CA, and neither does a CA of another run.
    auto system_trust = Client::create({});
    ASSERT_TRUE(system_trust);
    EXPECT_FALSE(run(*system_trust, get("/v1/models")));
    auto other = fake_https::make_certificates(scratch_->path() / "other");
    ASSERT_TRUE(other);
    auto other_trust = Client::create({.ca_file = other->ca_file.string()});
    ASSERT_TRUE(other_trust);
    EXPECT_FALSE(run(*other_trust, get("/v1/models")));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(Client::create({.ca_file = "relative.pem"}));
}

TEST_F(ClientTest, never_follows_a_redirect) {
    server_->handle("GET", "/v1/models", [this](const fake_https::RecordedRequest&) {
        Reply reply = Reply::with_status(302);
        reply.headers.push_back({"location", server_->base_url() + "/elsewhere"});
        return reply;
    });
    server_->handle("GET", "/elsewhere", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    auto answer = run(client(), get("/v1/models"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].path, "/v1/models");
}

TEST_F(ClientTest, streams_a_body_of_exactly_its_size) {
    server_->handle("POST", "/upload", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{49'153}, std::uint64_t{3'000'017}}) {
        Request request = get("/upload");
        request.method = "POST";
        request.headers.push_back("content-type: application/octet-stream");
        request.body = pattern(size);
        auto answer = run(client(), std::move(request));
        ASSERT_TRUE(answer) << size;
        EXPECT_EQ(answer->status, 200) << size;
        const auto recorded = server_->requests().back();
        EXPECT_EQ(recorded.content_length, size);
        EXPECT_FALSE(recorded.chunked);
        EXPECT_EQ(recorded.body, pattern_text(size)) << size;
        EXPECT_EQ(recorded.header("content-type"), "application/octet-stream");
    }
}

TEST_F(ClientTest, sends_a_form_with_a_streamed_part_in_field_order) {
    server_->handle("POST", "/audio/transcriptions", [](const fake_https::RecordedRequest&) {
        return Reply::json(200, R"({"text":"hi"})");
    });
    Request request = get("/audio/transcriptions");
    request.method = "POST";
    const std::uint64_t size = 200'003;
    FormField file{"file", "", "recording.wav", "audio/wav", pattern(size)};
    request.form = std::vector<FormField>{std::move(file), {"model", "whisper-1", "", "", std::nullopt},
                                          {"response_format", "json", "", "", std::nullopt}};
    auto answer = run(client(), std::move(request));
    ASSERT_TRUE(answer);
    const auto recorded = server_->requests().back();
    ASSERT_TRUE(recorded.content_length);
    EXPECT_EQ(*recorded.content_length, recorded.body.size());
    const auto file_at = recorded.body.find("name=\"file\"; filename=\"recording.wav\"");
    const auto model_at = recorded.body.find("name=\"model\"");
    const auto format_at = recorded.body.find("name=\"response_format\"");
    ASSERT_NE(file_at, std::string::npos);
    EXPECT_LT(file_at, model_at);
    EXPECT_LT(model_at, format_at);
    EXPECT_NE(recorded.body.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_NE(recorded.body.find(pattern_text(size)), std::string::npos);
}

TEST_F(ClientTest, a_body_that_fails_or_breaks_its_size_ends_the_transfer_with_its_sentence) {
    server_->handle("POST", "/upload", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    struct Case {
        std::string name;
        std::function<BodySource()> source;
        bool in_form;
        std::string sentence;
    };
    const auto short_source = [] {
        auto source = pattern(100'000);
        source.size = 150'000;  // promises more than it has: its read answers 0 early
        auto inner = source.read;
        auto given = std::make_shared<std::uint64_t>(0);
        source.read = [inner, given](std::span<std::byte> into) -> base::Expected<std::size_t, std::string> {
            if (*given >= 100'000) return std::size_t{0};
            auto got = inner(into.subspan(0, std::min<std::size_t>(into.size(), 100'000 - *given)));
            if (got) *given += *got;
            return got;
        };
        return source;
    };
    const auto greedy_source = [] {
        BodySource source;
        source.size = 10;
        source.read = [](std::span<std::byte> into) -> base::Expected<std::size_t, std::string> { return into.size() + 1; };
        return source;
    };
    const Case cases[] = {
        {"a failed read", [] { return pattern(1'000'000, 300'000); }, false, "Saved audio changed."},
        {"a failed read in a form", [] { return pattern(1'000'000, 300'000); }, true, "Saved audio changed."},
        {"fewer bytes than promised", short_source, false, std::string(body_size_mismatch)},
        {"more bytes than asked for", greedy_source, false, std::string(body_size_mismatch)},
    };
    for (const auto& c : cases) {
        Request request = get("/upload");
        request.method = "POST";
        if (c.in_form) request.form = std::vector<FormField>{{"file", "", "recording.wav", "audio/wav", c.source()}};
        else request.body = c.source();
        auto answer = run(client(), std::move(request));
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind, TransportError::failed) << c.name;
        EXPECT_EQ(answer.error().body_error, c.sentence) << c.name;
        // What the server received, if anything, is short of what was declared.
        for (const auto& recorded : server_->requests()) EXPECT_FALSE(recorded.body_complete) << c.name;
    }
}

TEST_F(ClientTest, caps_the_bodies_it_reads_by_status) {
    server_->handle("GET", "/big", [](const fake_https::RecordedRequest&) { return Reply::json(200, std::string(1001, 'x')); });
    server_->handle("GET", "/limit", [](const fake_https::RecordedRequest&) { return Reply::json(200, std::string(1000, 'x')); });
    server_->handle("GET", "/busy", [](const fake_https::RecordedRequest&) { return Reply::json(429, std::string(101, 'y')); });
    server_->handle("GET", "/busy-small", [](const fake_https::RecordedRequest&) { return Reply::json(429, std::string(100, 'y')); });
    struct Case {
        std::string path;
        bool read_errors;
        long status;
        std::string body;
        bool too_large;
    };
    const Case cases[] = {
        {"/big", false, 200, "", true},
        {"/limit", false, 200, std::string(1000, 'x'), false},
        {"/busy", true, 429, "", true},
        {"/busy-small", true, 429, std::string(100, 'y'), false},
        {"/busy-small", false, 429, "", false},
    };
    const Client c = client();
    for (const auto& test : cases) {
        Request request = get(test.path);
        request.body_limit = 1000;
        request.error_body_limit = 100;
        request.read_body_on_error_status = test.read_errors;
        auto answer = run(c, std::move(request));
        ASSERT_TRUE(answer) << test.path;
        EXPECT_EQ(answer->status, test.status) << test.path;
        EXPECT_EQ(answer->body, test.body) << test.path;
        EXPECT_EQ(answer->body_too_large, test.too_large) << test.path;
    }
}

TEST_F(ClientTest, an_exchange_that_breaks_off_after_the_head_keeps_what_arrived) {
    server_->handle("GET", "/cut", [](const fake_https::RecordedRequest&) { return Reply::broken_off(401, R"({"err)"); });
    server_->handle("GET", "/gone", [](const fake_https::RecordedRequest&) { return Reply::close(); });
    const Client c = client();
    Request cut = get("/cut");
    cut.read_body_on_error_status = true;
    auto broken = run(c, std::move(cut));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, TransportError::failed);
    ASSERT_TRUE(broken.error().received);
    EXPECT_EQ(broken.error().received->status, 401);
    EXPECT_EQ(broken.error().received->header("content-type"), "application/json");
    EXPECT_EQ(broken.error().received->body, R"({"err)");
    EXPECT_FALSE(broken.error().received->body_read);

    auto unanswered = run(c, get("/gone"));
    ASSERT_FALSE(unanswered);
    EXPECT_FALSE(unanswered.error().received);
}

TEST_F(ClientTest, a_silent_server_times_out_within_the_clients_limit) {
    server_->handle("GET", "/slow", [](const fake_https::RecordedRequest&) { return Reply::silence(); });
    auto answer = run(client({.connect_limit = milliseconds(2000), .total_limit = milliseconds(500)}), get("/slow"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, TransportError::timed_out);
    EXPECT_EQ(answer.error().body_error, std::nullopt);
}

TEST_F(ClientTest, cancelling_the_task_ends_the_transfer) {
    server_->handle("GET", "/slow", [](const fake_https::RecordedRequest&) { return Reply::silence(); });
    const Client c = client({.total_limit = milliseconds(120'000)});
    const auto started = std::chrono::steady_clock::now();
    auto answer = rt::block_on(runtime_, rt::with_timeout(milliseconds(300), c.perform(get("/slow"))));
    EXPECT_FALSE(answer);
    // Well before the client's own two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(ClientTest, a_client_keeps_its_connection_between_exchanges) {
    server_->handle("GET", "/v1/models", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    const Client pooled = client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(pooled, get("/v1/models")));
    EXPECT_EQ(server_->connections(), 1u);

    // A copy shares the pool; another client has its own.
    const Client copy = pooled;
    ASSERT_TRUE(run(copy, get("/v1/models")));
    EXPECT_EQ(server_->connections(), 1u);
    ASSERT_TRUE(run(client(), get("/v1/models")));
    EXPECT_EQ(server_->connections(), 2u);
}

// Easy handles are used again from one exchange to the next: nothing of one may reach the next.
TEST_F(ClientTest, an_exchange_carries_nothing_of_the_one_before) {
    server_->handle("PUT", "/first", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    server_->handle("GET", "/second", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    server_->handle("POST", "/third", [](const fake_https::RecordedRequest&) { return Reply::json(200, "{}"); });
    const Client c = client();
    Request first = get("/first");
    first.method = "PUT";
    first.headers = {"x-first: 1", "authorization: Bearer one"};
    first.body = text_body("first body");
    ASSERT_TRUE(run(c, std::move(first)));
    ASSERT_TRUE(run(c, get("/second")));
    Request third = get("/third");
    third.method = "POST";
    third.empty_body = true;
    ASSERT_TRUE(run(c, std::move(third)));

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].count("x-first"), 0u);
    EXPECT_EQ(requests[1].count("authorization"), 0u);
    EXPECT_EQ(requests[1].content_length, std::nullopt);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].content_length, 0u);
    EXPECT_EQ(requests[2].count("x-first"), 0u);
}

// Exchanges of one client run side by side: one that is cancelled ends alone, and the client
// goes on serving.
TEST_F(ClientTest, a_cancelled_exchange_ends_alone) {
    server_->handle("GET", "/slow", [](const fake_https::RecordedRequest&) { return Reply::silence(); });
    server_->handle("GET", "/fast", [](const fake_https::RecordedRequest&) { return Reply::json(200, "fast"); });
    const Client c = client({.total_limit = milliseconds(120'000)});
    auto both = [&]() -> rt::Task<std::pair<bool, bool>> {
        auto slow = rt::with_timeout(milliseconds(300), c.perform(get("/slow")));
        auto cancelled = co_await std::move(slow);
        auto fast = co_await c.perform(get("/fast"));
        co_return std::pair{cancelled.has_value(), fast && fast->body == "fast"};
    };
    std::atomic<bool> other_done{false};
    // A third exchange waits on the silent path the whole time and must not hold the others up.
    auto held = std::async(std::launch::async, [&] {
        auto r = rt::block_on(runtime_, rt::with_timeout(milliseconds(1500), c.perform(get("/slow"))));
        other_done = true;
        return r.has_value();
    });
    const auto [cancelled_finished, fast_ok] = rt::block_on(runtime_, both());
    EXPECT_FALSE(cancelled_finished);
    EXPECT_TRUE(fast_ok);
    EXPECT_FALSE(other_done.load());
    EXPECT_FALSE(held.get());
    ASSERT_TRUE(run(c, get("/fast")));
}

TEST(PlainClient, speaks_http_to_a_loopback_server) {
    auto server = fake_https::Server::start(nullptr);
    ASSERT_TRUE(server);
    server->handle("POST", "/inference", [](const fake_https::RecordedRequest& r) { return Reply::json(200, r.body); });
    rt::Runtime runtime{1};
    Request request;
    request.method = "POST";
    request.url = server->base_url() + "/inference";
    request.body = text_body("hello body");
    request.body_limit = 100;
    auto answer = rt::block_on(runtime, perform(std::move(request)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "hello body");
    EXPECT_EQ(server->requests().at(0).content_length, 10u);

    // Each one-off exchange has a connection of its own.
    for (int i = 0; i < 2; ++i) {
        Request again;
        again.method = "POST";
        again.url = server->base_url() + "/inference";
        again.body = text_body("again");
        again.body_limit = 100;
        ASSERT_TRUE(rt::block_on(runtime, perform(std::move(again))));
    }
    EXPECT_EQ(server->connections(), 3u);
}

}  // namespace
}  // namespace http_client
