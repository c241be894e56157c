#include "shell/request_hook.h"

#include "fake_shell.h"
#include "http/message.h"
#include "lib/router.h"
#include "limits/setting.h"
#include "runtime/runtime.h"
#include "scratch_dir.h"
#include "storage/wav_header.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace shell {
namespace {

using platform::shell::Header;
using platform::shell::ResourceRequest;
using platform::shell::ResourceResponse;
using platform::shell::Responder;
using platform::testing::file_content;
using platform::testing::FixedRequestBody;
using platform::testing::put_file;
using platform::testing::ScratchDir;

// A responder whose answer the test waits for.
class PromisedSink final : public Responder::Sink {
public:
    explicit PromisedSink(std::promise<std::optional<ResourceResponse>> promise) : promise_(std::move(promise)) {}
    void finish(std::optional<ResourceResponse> response) override { promise_.set_value(std::move(response)); }

private:
    std::promise<std::optional<ResourceResponse>> promise_;
};

// A record as the recorder answers it, with the counts reading its audio relies on.
storage::Recording committed_record(std::uint64_t byte_length, std::optional<std::uint32_t> sample_rate,
                                    std::optional<std::uint16_t> channels) {
    storage::Recording record;
    record.byte_length = byte_length;
    record.sample_rate = sample_rate;
    record.channels = channels;
    record.capture_state = std::string(storage::capture_state_capturing);
    return record;
}

class FakeCapture final : public CaptureAccess {
public:
    explicit FakeCapture(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const override { return folder_; }
    base::Expected<RecorderStatus, std::string> request_status() override {
        if (!status) return base::fail(std::string(recorder_unavailable_message));
        return *status;
    }
    base::Expected<void, std::string> request_session_state() override { return {}; }
    base::Expected<std::optional<storage::Recording>, std::string> load_recording(const base::Uuid&) override {
        if (record_error) return base::fail(std::string(recording_storage_failed_message));
        return record;
    }

    std::optional<RecorderStatus> status;
    std::optional<storage::Recording> record;
    bool record_error = false;

private:
    std::filesystem::path folder_;
};

struct Outcome {
    bool taken = false;
    std::optional<ResourceResponse> response;

    int status() const { return response ? response->status : -1; }
    std::string body() const {
        if (!response) return "<dropped>";
        if (auto* bytes = std::get_if<std::string>(&response->body)) return *bytes;
        auto& file = const_cast<platform::files::File&>(std::get<platform::files::File>(response->body));
        auto all = platform::files::read_all(file);
        return all ? *all : "<unreadable>";
    }
    std::string header(std::string_view name) const {
        if (!response) return {};
        for (const auto& h : response->headers)
            if (h.name == name) return h.value;
        return {};
    }
};

const base::Uuid recording = *base::uuid_from_text("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

class RequestHookTest : public ::testing::Test {
protected:
    RequestHookTest()
        : capture(std::make_shared<FakeCapture>(dir / "native-recordings")),
          hook{lib::api_router(runtime.executor(), {}, services()), capture, runtime.executor()} {
        std::filesystem::create_directories(capture->folder());
    }

    lib::RouterServices services() {
        lib::RouterServices out;
        out.env = &env;
        return out;
    }

    Outcome send(std::string uri, std::vector<Header> headers = {}, std::string method = "GET",
                 std::vector<std::string> body = {}) {
        ResourceRequest request;
        request.window_label = "main";
        request.method = std::move(method);
        request.uri = std::move(uri);
        request.headers = std::move(headers);
        request.body = std::make_shared<FixedRequestBody>(std::move(body));
        std::promise<std::optional<ResourceResponse>> promise;
        auto future = promise.get_future();
        Responder responder(std::make_unique<PromisedSink>(std::move(promise)));
        Outcome outcome;
        outcome.taken = serve_webview_request(hook, request, responder);
        if (!outcome.taken) return outcome;
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return outcome;
        }
        outcome.response = future.get();
        return outcome;
    }

    std::filesystem::path recording_folder() const { return capture->folder() / recording.to_string(); }

    ScratchDir dir;
    limits::setting::MapEnvironment env;
    rt::Runtime runtime{2};
    std::shared_ptr<FakeCapture> capture;
    RequestHook hook;
};

TEST_F(RequestHookTest, leaves_page_files_and_unknown_prefixes_to_the_page_table) {
    for (const char* uri : {"sorvane://localhost", "sorvane://localhost/", "sorvane://localhost/index.html",
                            "sorvane://localhost/api", "sorvane://localhost/apis/v1/x", "sorvane://localhost/native",
                            "sorvane://localhost/nativ/x"}) {
        EXPECT_FALSE(send(uri).taken) << uri;
    }
    // Page files are never put through the origin check, even with a foreign origin.
    EXPECT_FALSE(send("sorvane://localhost/index.html", {{"Origin", "https://evil.example"}}).taken);
}

TEST_F(RequestHookTest, passes_the_origin_check_then_leaves_other_api_and_native_paths_untouched) {
    for (const char* uri : {"sorvane://localhost/api/v1", "sorvane://localhost/api/v2/status", "sorvane://localhost/api/",
                            "sorvane://localhost/native/", "sorvane://localhost/native/other/x",
                            "sorvane://localhost/native/audio/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/",
                            "sorvane://localhost/native/audio/not-an-id"}) {
        EXPECT_FALSE(send(uri).taken) << uri;
        const auto refused = send(uri, {{"Origin", "https://evil.example"}});
        EXPECT_TRUE(refused.taken) << uri;
        EXPECT_EQ(refused.status(), 403) << uri;
    }
}

TEST_F(RequestHookTest, refuses_foreign_addresses_and_origins_with_403) {
    struct Case {
        std::string uri;
        std::vector<Header> headers;
    };
    const Case cases[] = {
        {"sorvane://evil/api/v1/health", {}},
        {"sorvane://localhost:8080/api/v1/health", {}},
        {"sorvane://user@localhost/api/v1/health", {}},
        {"sorvane://localhost/api/v1/health", {{"Origin", "https://evil.example"}}},
        {"sorvane://localhost/api/v1/health", {{"origin", "null"}}},
        {"sorvane://localhost/api/v1/health", {{"Origin", ""}}},
        {"sorvane://localhost/api/v1/health", {{"Origin", "sorvane://localhost:1"}}},
        {"sorvane://localhost/api/v1/health", {{"Origin", "sorvane://localh\xC3\xB6st"}}},
        {"sorvane://localhost/api/v1/health", {{"Origin", "sorvane://localhost\x01"}}},
        // Only the first origin header counts.
        {"sorvane://localhost/api/v1/health", {{"Origin", "https://evil.example"}, {"Origin", "sorvane://localhost"}}},
    };
    for (const auto& c : cases) {
        const auto outcome = send(c.uri, c.headers);
        EXPECT_TRUE(outcome.taken) << c.uri;
        EXPECT_EQ(outcome.status(), 403) << c.uri;
        EXPECT_EQ(outcome.body(), "Untrusted document.") << c.uri;
        EXPECT_TRUE(outcome.response->headers.empty());
    }
}

TEST_F(RequestHookTest, forwards_api_requests_and_passes_the_answer_on_unchanged) {
    const auto without_origin = send("sorvane://localhost/api/v1/health");
    EXPECT_EQ(without_origin.status(), 200);
    EXPECT_NE(without_origin.body().find(R"("status":"ok")"), std::string::npos) << without_origin.body();
    EXPECT_EQ(without_origin.header("content-type"), "application/json");
    // The API's own security headers travel with it, the hook adds none.
    EXPECT_FALSE(without_origin.header("x-content-type-options").empty());

    const auto with_origin = send("sorvane://localhost/api/v1/health", {{"Origin", "sorvane://localhost"}});
    EXPECT_EQ(with_origin.status(), 200);
    const auto unknown = send("sorvane://localhost/api/v1/no-such-route");
    EXPECT_TRUE(unknown.taken);
    EXPECT_EQ(unknown.status(), 404);
}

TEST_F(RequestHookTest, hands_the_router_the_method_path_query_headers_and_streamed_body_as_received) {
    struct Seen {
        std::mutex mutex;
        std::string method, path, query, header, body;
    };
    auto seen = std::make_shared<Seen>();
    hook.router = http::Router::answering([seen](http::Request request) -> rt::Task<http::Response> {
        auto body = co_await http::collect(request.body, std::nullopt);
        std::lock_guard lock(seen->mutex);
        seen->method = std::string(http::to_text(request.method));
        seen->path = request.path;
        seen->query = request.query;
        seen->header = std::string(request.headers.get("x-test").value_or(""));
        seen->body = body ? *body : "<failed>";
        co_return http::Response::text(201, "made");
    });
    const auto outcome = send("sorvane://localhost/api/v1/recordings/%41?a=%20b&c", {{"X-Test", "yes"}}, "POST",
                              {"first ", "second"});
    EXPECT_EQ(outcome.status(), 201);
    EXPECT_EQ(outcome.body(), "made");
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->path, "/api/v1/recordings/%41");
    EXPECT_EQ(seen->query, "a=%20b&c");
    EXPECT_EQ(seen->header, "yes");
    EXPECT_EQ(seen->body, "first second");
}

TEST_F(RequestHookTest, a_page_body_that_breaks_off_reaches_the_router_as_a_failed_body) {
    auto failed = std::make_shared<std::atomic<bool>>(false);
    hook.router = http::Router::answering([failed](http::Request request) -> rt::Task<http::Response> {
        auto body = co_await http::collect(request.body, std::nullopt);
        failed->store(!body);
        co_return http::Response::text(body ? 200 : 400, "seen");
    });
    ResourceRequest request;
    request.method = "POST";
    request.uri = "sorvane://localhost/api/v1/recordings";
    request.body = std::make_shared<FixedRequestBody>(std::vector<std::string>{"part"}, true);
    std::promise<std::optional<ResourceResponse>> promise;
    auto future = promise.get_future();
    Responder responder(std::make_unique<PromisedSink>(std::move(promise)));
    ASSERT_TRUE(serve_webview_request(hook, request, responder));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get()->status, 400);
    EXPECT_TRUE(failed->load());
}

TEST_F(RequestHookTest, an_answer_body_over_the_limit_is_backend_unavailable) {
    hook.body_limit = 10;
    hook.router = http::Router::answering([](http::Request request) -> rt::Task<http::Response> {
        co_return http::Response::text(200, request.path == "/api/v1/exact" ? "0123456789" : "0123456789!");
    });
    const auto exact = send("sorvane://localhost/api/v1/exact");
    EXPECT_EQ(exact.status(), 200);
    EXPECT_EQ(exact.body(), "0123456789");
    const auto over = send("sorvane://localhost/api/v1/over");
    EXPECT_EQ(over.status(), 503);
    EXPECT_EQ(over.body(), "Backend unavailable.");
}

TEST_F(RequestHookTest, serves_saved_audio_from_the_capture_store_in_any_id_spelling) {
    std::filesystem::create_directories(recording_folder());
    put_file(recording_folder() / "audio.wav", "RIFF saved audio");
    for (const char* id : {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                           "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
                           "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}) {
        const auto outcome = send(std::string("sorvane://localhost/native/audio/") + id + "?t=1");
        EXPECT_EQ(outcome.status(), 200) << id;
        EXPECT_EQ(outcome.body(), "RIFF saved audio") << id;
        EXPECT_EQ(outcome.header("Content-Type"), "audio/wav");
        EXPECT_EQ(outcome.header("Cache-Control"), "no-store");
    }
}

TEST_F(RequestHookTest, saved_audio_missing_locally_is_the_apis_answer_for_its_copy) {
    auto asked = std::make_shared<std::string>();
    hook.router = http::Router::answering([asked](http::Request request) -> rt::Task<http::Response> {
        *asked = request.path;
        auto response = http::Response::text(404, R"({"api_version":"1","error":{}})");
        response.headers.set("x-from", "api");
        co_return response;
    });
    const auto outcome = send("sorvane://localhost/native/audio/0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D");
    EXPECT_EQ(*asked, "/api/v1/recordings/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/audio");
    EXPECT_EQ(outcome.status(), 404);
    EXPECT_EQ(outcome.header("x-from"), "api");
    EXPECT_EQ(outcome.body(), R"({"api_version":"1","error":{}})");
}

TEST_F(RequestHookTest, the_apis_copy_of_audio_over_the_limit_keeps_status_and_headers_with_an_empty_body) {
    hook.body_limit = 4;
    hook.router = http::Router::answering([](http::Request) -> rt::Task<http::Response> {
        auto response = http::Response::text(200, "too long");
        response.headers.set("content-type", "audio/wav");
        co_return response;
    });
    const auto outcome = send("sorvane://localhost/native/audio/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(outcome.status(), 200);
    EXPECT_EQ(outcome.header("content-type"), "audio/wav");
    EXPECT_EQ(outcome.body(), "");
}

class PreviewAudio : public RequestHookTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(recording_folder());
        capture->status = RecorderStatus{true, recording};
    }
    // A placeholder header on disk, then `data` bytes of samples.
    void audio_on_disk(std::size_t data) {
        put_file(recording_folder() / "audio.wav", std::string(80, 'H') + std::string(data, 'd'));
    }
    Outcome preview() { return send("sorvane://localhost/native/preview-audio/" + recording.to_string()); }
};

TEST_F(PreviewAudio, answers_the_committed_audio_with_a_header_that_declares_it) {
    audio_on_disk(100);
    capture->record = committed_record(82, 16000, 1);
    const auto outcome = preview();
    ASSERT_EQ(outcome.status(), 200);
    const auto body = outcome.body();
    ASSERT_EQ(body.size(), 82u);
    const auto header = storage::wav_header(2, 16000, 1);
    EXPECT_EQ(body.substr(0, 80), std::string(header.begin(), header.end()));
    EXPECT_EQ(body.substr(80), "dd");
    EXPECT_EQ(outcome.header("Content-Type"), "audio/wav");
}

TEST_F(PreviewAudio, refuses_every_unfit_record_with_409) {
    audio_on_disk(1000);
    struct Case {
        const char* name;
        std::optional<storage::Recording> record;
        bool served;
    };
    const Case cases[] = {
        {"only the header", committed_record(80, 16000, 1), false},
        {"half a frame", committed_record(81, 16000, 1), false},
        {"one frame", committed_record(82, 16000, 1), true},
        {"two channels, half a frame", committed_record(82, 16000, 2), false},
        {"two channels, one frame", committed_record(84, 16000, 2), true},
        {"no sample rate", committed_record(82, std::nullopt, 1), false},
        {"sample rate 0", committed_record(82, 0, 1), false},
        {"no channels", committed_record(82, 16000, std::nullopt), false},
        {"no record", std::nullopt, false},
        {"longer than the file", committed_record(1082, 16000, 1), false},
    };
    for (const auto& c : cases) {
        capture->record = c.record;
        const auto outcome = preview();
        EXPECT_EQ(outcome.status(), c.served ? 200 : 409) << c.name;
        if (!c.served) {
            EXPECT_EQ(outcome.body(), "Preview audio unavailable.") << c.name;
            EXPECT_EQ(outcome.header("Cache-Control"), "no-store") << c.name;
        }
    }
}

TEST_F(PreviewAudio, needs_this_recording_to_be_the_one_in_progress) {
    audio_on_disk(10);
    capture->record = committed_record(82, 16000, 1);
    capture->status = RecorderStatus{false, recording};
    EXPECT_EQ(preview().status(), 409);
    capture->status = RecorderStatus{true, base::Uuid::random_v4()};
    EXPECT_EQ(preview().status(), 409);
    capture->status = RecorderStatus{true, std::nullopt};
    EXPECT_EQ(preview().status(), 409);
    capture->status.reset();
    EXPECT_EQ(preview().status(), 409);
    capture->status = RecorderStatus{true, recording};
    capture->record_error = true;
    EXPECT_EQ(preview().status(), 409);
}

TEST_F(PreviewAudio, serves_up_to_64_mib_and_not_a_byte_more) {
    const std::uint64_t largest = 67'108'864;
    audio_on_disk(largest - 80);
    capture->record = committed_record(largest, 16000, 1);
    const auto served = preview_audio_answer(*capture, recording);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(std::get<std::string>(served.body).size(), largest);
    capture->record = committed_record(largest + 2, 16000, 1);
    EXPECT_EQ(preview_audio_answer(*capture, recording).status, 409);
}

}  // namespace
}  // namespace shell
