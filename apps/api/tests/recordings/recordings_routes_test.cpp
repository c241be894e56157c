// The recording routes through the in-process client, assembled into the API's router as the
// program does: the one-shot multipart upload, records and audio, deletion beside the job
// store, and the resumable upload.
#include "recordings/folders.h"
#include "recordings/http.h"
#include "recordings/resume.h"
#include "recordings_support.h"

#include "api_error_http.h"
#include "base/digest.h"
#include "http/test_client.h"
#include "jobs/disk.h"
#include "jobs/records.h"
#include "lib/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace {

using namespace recordings_test;
using http::Method;

constexpr std::string_view stalled_body =
    R"({"api_version":"1","error":{"code":"provider_timeout","message":"Upload stopped making progress; retry from retained client audio.","retryable":true}})";

class FakeJobs final : public recordings::http::DeletionJobs {
public:
    rt::Task<rt::AsyncMutex::Guard> lock_writes() override { co_return co_await lock.lock(); }
    rt::Task<api::Result<bool>> has_active_job(base::Uuid recording_id) override {
        co_return active.load() && recording_id == first_id;
    }
    void mark_changed() override { ++changes; }

    rt::AsyncMutex lock;
    std::atomic<bool> active{false};
    std::atomic<int> changes{0};
};

rt::Task<api::Result<recordings::http::RouteAccess>> give_access(recordings::http::RouteAccess access) { co_return access; }
rt::Task<api::Result<recordings::http::RouteAccess>> refuse_access() {
    co_return base::fail(api::ApiError::make(api::ErrorCode::storage_failed, "Runtime unavailable.", true));
}

class RoutesTest : public StoreTest {
protected:
    RoutesTest() { build(); }

    void build(std::uint64_t max_upload_bytes = 1'073'741'824) {
        env_.set("TAMBLE_MAX_UPLOAD_BYTES", std::to_string(max_upload_bytes));
        if (max_upload_bytes != store_->max_upload_bytes) open_store(limits::setting::Limits{}, max_upload_bytes);
        client_.emplace(router_with([this] { return give_access({store_, jobs_}); }), runtime_.executor());
    }

    http::Router router_with(recordings::http::RuntimeGetter getter) {
        lib::ModuleRouters modules;
        modules.recordings = recordings::http::router(runtime_.executor(), std::move(getter), {&env_, clock_});
        lib::RouterServices services;
        services.env = &env_;
        services.clock = clock_;
        return lib::api_router(runtime_.executor(), std::move(modules), std::move(services));
    }

    http::ClientResponse post_form(http::Body body, std::string_view content_type = form_content_type) {
        auto request = http::request_for(Method::post, "/api/v1/recordings");
        request.headers.set("content-type", std::string(content_type));
        request.body = std::move(body);
        return client_->send(std::move(request));
    }

    http::ClientResponse post_form(const std::string& form) { return post_form(http::Body::from_bytes(form)); }

    std::string upload_form(const recordings::RecordingMetadata& metadata, const std::string& audio) {
        return form_of({{"metadata", metadata_json(metadata)}, {"audio", audio}});
    }

    static std::string error_message(const http::ClientResponse& answer) {
        auto body = nlohmann::json::parse(answer.body, nullptr, false);
        if (body.is_discarded() || !body.contains("error")) return "(no error body: " + answer.body + ")";
        return body["error"]["message"].get<std::string>();
    }

    limits::setting::MapEnvironment env_;
    std::shared_ptr<FakeJobs> jobs_ = std::make_shared<FakeJobs>();
    std::optional<http::TestClient> client_;
};

TEST_F(RoutesTest, a_form_read_in_7_byte_pieces_is_saved_with_its_extents) {
    const std::string audio = pattern_bytes(65'537);
    const auto metadata = metadata_of(first_id, audio.size());
    auto answer = post_form(body_in_pieces(upload_form(metadata, audio), 7));
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    const recordings::Recording saved{metadata, recordings::StorageLocation::self_hosted_server, recordings::Saved{}};
    EXPECT_EQ(answer.body, json_records::to_compact(json_records::Envelope<recordings::Recording>{json_records::ApiVersion::v1, saved}));
    EXPECT_EQ(get(final_dir(first_id) / "extents.json"),
              R"([{"sequence":0,"byte_offset":0,"byte_length":65536},{"sequence":1,"byte_offset":65536,"byte_length":1}])");
    EXPECT_EQ(get(final_dir(first_id) / "audio"), audio);

    auto again = post_form(upload_form(metadata, audio));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_message(again), "This recording ID already exists; retained audio was not overwritten.");
}

TEST_F(RoutesTest, a_body_cut_off_mid_stream_leaves_no_folder) {
    const std::string form = upload_form(metadata_of(first_id, 200'000), pattern_bytes(200'000));
    auto pipe = http::body_pipe();
    pipe.writer.write(form.substr(0, 120'000));
    auto request = http::request_for(Method::post, "/api/v1/recordings");
    request.headers.set("content-type", std::string(form_content_type));
    request.body = std::move(pipe.body);
    auto pending = client_->start(std::move(request));
    ASSERT_TRUE(eventually([&] { return fs::exists(uploading_dir(first_id) / "audio"); }));
    { auto gone = std::move(pipe.writer); }
    auto answer = pending.get();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("retry-after"), "30");
    EXPECT_EQ(answer.body, stalled_body);
    EXPECT_TRUE(names_in(recordings_dir()).empty());
    EXPECT_EQ(ledger_->reservation_count(), 0u);
}

TEST_F(RoutesTest, an_audio_part_that_stops_arriving_times_out) {
    const std::string form = upload_form(metadata_of(first_id, 1'000), pattern_bytes(1'000));
    auto pipe = http::body_pipe();
    pipe.writer.write(form.substr(0, form.size() - 600));
    auto request = http::request_for(Method::post, "/api/v1/recordings");
    request.headers.set("content-type", std::string(form_content_type));
    request.body = std::move(pipe.body);
    auto pending = client_->start(std::move(request));
    ASSERT_TRUE(eventually([&] { return fs::exists(uploading_dir(first_id) / "audio") && clock_->armed_timers() > 0; }));
    clock_->advance(std::chrono::seconds(31));
    auto answer = pending.get();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, stalled_body);
    EXPECT_TRUE(names_in(recordings_dir()).empty());
}

TEST_F(RoutesTest, a_length_that_disagrees_with_the_audio_is_refused) {
    struct Case {
        std::size_t audio;
        std::uint64_t declared;
        std::string_view message;
    };
    const Case cases[] = {
        {11, 10, "Audio exceeds the declared byte length; upload was not committed."},
        {9, 10, "Upload is incomplete; retry uploading the retained browser recording."},
    };
    for (const auto& c : cases) {
        auto answer = post_form(upload_form(metadata_of(first_id, c.declared), pattern_bytes(c.audio)));
        EXPECT_EQ(answer.status, 400) << c.message;
        EXPECT_EQ(error_message(answer), c.message);
        EXPECT_TRUE(names_in(recordings_dir()).empty()) << c.message;
    }
}

TEST_F(RoutesTest, the_metadata_part_holds_at_most_16_kib) {
    // Trailing white space pads the metadata to the exact size.
    auto padded = [](const base::Uuid& id, std::size_t size) {
        std::string json = metadata_json(metadata_of(id, 3));
        json.append(size - json.size() - 1, ' ');
        json += '\n';
        return json;
    };
    auto accepted = post_form(form_of({{"metadata", padded(first_id, 16'384)}, {"audio", "abc"}}));
    EXPECT_EQ(accepted.status, 201) << accepted.body;
    const std::string too_long = padded(second_id, 16'385);
    for (std::size_t frame : {too_long.size() + 200, std::size_t{1'000}}) {
        auto refused = post_form(body_in_pieces(form_of({{"metadata", too_long}, {"audio", "abc"}}), frame));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(error_message(refused), "Metadata is malformed or exceeds 16 KiB.");
    }
    EXPECT_FALSE(fs::exists(final_dir(second_id)));
}

TEST_F(RoutesTest, the_form_must_be_metadata_then_audio_and_nothing_more) {
    const auto metadata = metadata_json(metadata_of(first_id, 3));
    struct Case {
        const char* what;
        std::string form;
        int status;
        std::string message;
    };
    const std::string stalled = "Upload stopped making progress; retry from retained client audio.";
    const std::vector<Case> cases = {
        {"audio first", form_of({{"audio", "abc"}, {"metadata", metadata}}), 400, "The first multipart field must be metadata."},
        {"no parts", form_of({}), 400, "The first multipart field must be metadata."},
        {"metadata only", form_of({{"metadata", metadata}}), 503, stalled},
        {"second part misnamed", form_of({{"metadata", metadata}, {"Audio", "abc"}}), 503, stalled},
        {"a third part", form_of({{"metadata", metadata}, {"audio", "abc"}, {"extra", "x"}}), 503, stalled},
        {"not a form", "garbage", 503, stalled},
        {"version two", form_of({{"metadata", R"({"api_version":"2","data":)" + json_records::to_compact(metadata_of(first_id, 3)) + "}"}, {"audio", "abc"}}),
         400, "Expected version-one recording metadata."},
        {"version as a number", form_of({{"metadata", R"({"api_version":1,"data":)" + json_records::to_compact(metadata_of(first_id, 3)) + "}"}, {"audio", "abc"}}),
         400, "Expected version-one recording metadata."},
        {"an undeclared member", form_of({{"metadata", metadata.substr(0, metadata.size() - 1) + R"(,"x":1})"}, {"audio", "abc"}}),
         400, "Expected version-one recording metadata."},
        {"empty audio", form_of({{"metadata", metadata_json(metadata_of(first_id, 0))}, {"audio", ""}}), 400,
         std::string(recordings::folders::invalid_metadata_message)},
    };
    for (const auto& c : cases) {
        auto answer = post_form(c.form);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(error_message(answer), c.message) << c.what;
        if (c.status == 503) {
            EXPECT_EQ(answer.header("retry-after"), "30") << c.what;
        }
    }
    EXPECT_TRUE(names_in(recordings_dir()).empty());
}

TEST_F(RoutesTest, the_content_type_is_checked_before_the_runtime_is_taken) {
    client_.emplace(router_with(refuse_access), runtime_.executor());
    const std::string form = upload_form(metadata_of(first_id, 3), "abc");
    for (std::string_view type : {"", "multipart/mixed; boundary=sorvane-boundary", "multipart/form-data", "text/plain"}) {
        auto answer = type.empty() ? client_->call(Method::post, "/api/v1/recordings", {}, form)
                                   : post_form(http::Body::from_bytes(form), type);
        EXPECT_EQ(answer.status, 400) << type;
        EXPECT_EQ(error_message(answer), "Expected multipart metadata followed by an audio file.") << type;
    }
    auto capitals = post_form(http::Body::from_bytes(form), "MULTIPART/FORM-DATA; BOUNDARY=sorvane-boundary");
    EXPECT_EQ(capitals.status, 503);
    EXPECT_EQ(error_message(capitals), "Runtime unavailable.");
    for (std::string_view target : {"/api/v1/recordings/abc", "/api/v1/recordings/abc/audio"}) {
        auto answer = client_->get(target);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(error_message(answer), "Recording ID must be a UUID.") << target;
    }
    auto deleting = client_->call(Method::delete_, "/api/v1/recordings/abc");
    EXPECT_EQ(deleting.status, 400);
}

TEST_F(RoutesTest, a_recording_above_the_upload_limit_is_refused_with_413) {
    build(1'000);
    auto at_limit = post_form(upload_form(metadata_of(first_id, 1'000), pattern_bytes(1'000)));
    EXPECT_EQ(at_limit.status, 201) << at_limit.body;
    auto above = post_form(upload_form(metadata_of(second_id, 1'001), pattern_bytes(1'001)));
    EXPECT_EQ(above.status, 413);
    EXPECT_EQ(above.header("retry-after"), "");
    EXPECT_EQ(error_message(above),
              "Recording exceeds TAMBLE_MAX_UPLOAD_BYTES; raise the server storage limit or upload a smaller file.");
}

TEST_F(RoutesTest, records_and_audio_are_read_back) {
    const std::string audio = pattern_bytes(10'000);
    ASSERT_EQ(post_form(upload_form(metadata_of(first_id, audio.size()), audio)).status, 201);
    const std::string target = "/api/v1/recordings/" + first_id.to_string();

    auto record = client_->get(target);
    EXPECT_EQ(record.status, 200);
    EXPECT_NE(record.body.find(R"("audio":{"state":"saved"})"), std::string::npos);

    auto request = http::request_for(Method::get, target + "/audio");
    request.headers.set("range", "bytes=0-99");
    auto whole = client_->send(std::move(request));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-type"), "audio/wav");
    EXPECT_EQ(whole.header("content-length"), "10000");
    EXPECT_FALSE(whole.headers.contains("accept-ranges"));
    EXPECT_FALSE(whole.headers.contains("content-range"));
    EXPECT_EQ(whole.body, audio);

    // A braced, upper-case id names the same recording.
    std::string upper = first_id.to_string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(client_->get("/api/v1/recordings/{" + upper + "}").status, 200);

    auto unknown = client_->get("/api/v1/recordings/" + second_id.to_string() + "/audio");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error_message(unknown), "Recording was not found.");
}

TEST_F(RoutesTest, audio_that_disagrees_with_its_record_is_not_served) {
    plant_saved(first_id, "12345");
    put(final_dir(first_id) / "audio", "1234");
    auto shorter = client_->get("/api/v1/recordings/" + first_id.to_string() + "/audio");
    EXPECT_EQ(shorter.status, 409);
    EXPECT_EQ(error_message(shorter), recordings::folders::audio_not_saved_message);

    // A stored MIME with bytes outside visible ASCII never reaches the header.
    plant_saved(second_id, "12345");
    auto record = recordings::Recording{metadata_of(second_id, 5), recordings::StorageLocation::browser, recordings::Saved{}};
    record.metadata.mime_type = "audio/w\xc3\xa4v";
    put(final_dir(second_id) / "recording.json", json_records::to_compact(record));
    auto served = client_->get("/api/v1/recordings/" + second_id.to_string() + "/audio");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("content-type"), "application/octet-stream");
    EXPECT_EQ(served.body, "12345");
}

TEST_F(RoutesTest, deletion_waits_for_transcriptions_of_the_recording) {
    ASSERT_EQ(post_form(upload_form(metadata_of(first_id, 3), "abc")).status, 201);
    const std::string target = "/api/v1/recordings/" + first_id.to_string();
    jobs_->active = true;
    auto refused = client_->call(Method::delete_, target);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.header("retry-after"), "30");
    EXPECT_EQ(error_message(refused), "Recording has queued or active transcription; wait for it to finish before deleting.");
    EXPECT_TRUE(fs::exists(final_dir(first_id) / "audio"));

    jobs_->active = false;
    auto deleted = client_->call(Method::delete_, target);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(jobs_->changes.load(), 1);
    EXPECT_EQ(names_in(final_dir(first_id)), (std::vector<std::string>{"extents.json", "recording.json"}));
    EXPECT_NE(client_->get(target).body.find(R"("audio":{"state":"deleted"})"), std::string::npos);
    EXPECT_EQ(client_->get(target + "/audio").status, 409);
}

TEST_F(RoutesTest, the_job_store_check_reads_the_saved_jobs) {
    const auto jobs_dir = data_dir() / "jobs";
    fs::create_directories(jobs_dir);
    jobs::Job job;
    job.id = second_id;
    job.request.recording_id = first_id;
    job.request.idempotency_key = second_id;
    job.created_at_ms = job.updated_at_ms = start_ms;
    job.status = jobs::Queued{};
    put(jobs_dir / (job.id.to_string() + ".json"), json_records::to_compact(job));
    jobs::disk::JobStoreConfig config;
    config.jobs_dir = jobs_dir;
    config.latency = nullptr;
    std::atomic<int> data_changed{0};
    config.data_changed = [&] { ++data_changed; };
    auto job_store = std::make_shared<jobs::disk::JobStore>(std::move(config));
    std::atomic<int> changes{0};
    auto store_jobs = recordings::http::job_store_check(job_store, [&] { ++changes; });
    client_.emplace(router_with([this, store_jobs] { return give_access({store_, store_jobs}); }), runtime_.executor());
    ASSERT_EQ(post_form(upload_form(metadata_of(first_id, 3), "abc")).status, 201);
    const std::string target = "/api/v1/recordings/" + first_id.to_string();

    // A refused deletion removed nothing: cursors stay good.
    EXPECT_EQ(client_->call(Method::delete_, target).status, 409);
    EXPECT_FALSE(job_store->events().since(0).gap);
    jobs::JobStatus failed = jobs::Failed{api::ApiError::make(api::ErrorCode::provider_failed, "Failed.", false)};
    ASSERT_TRUE(rt::block_on(runtime_, job_store->update_status(job.id, std::move(failed))));
    const std::uint64_t cursor = job_store->events().current_sequence();
    ASSERT_EQ(cursor, 1u);
    EXPECT_EQ(data_changed.load(), 1);

    EXPECT_EQ(client_->call(Method::delete_, target).status, 204);
    EXPECT_EQ(changes.load(), 1);
    // Every cursor from before the removal is stale, and the change was signalled.
    EXPECT_TRUE(job_store->events().since(cursor).gap);
    EXPECT_FALSE(job_store->events().since(job_store->events().current_sequence()).gap);
    EXPECT_EQ(data_changed.load(), 2);

    // A deletion that fails after it started still makes them stale.
    const std::uint64_t before_failure = job_store->events().current_sequence();
    fs::remove_all(final_dir(first_id));
    fs::create_directories(final_dir(first_id) / "recording.json");
    EXPECT_NE(client_->call(Method::delete_, target).status, 204);
    EXPECT_TRUE(job_store->events().since(before_failure).gap);
}

TEST_F(RoutesTest, a_resumable_upload_in_one_mebibyte_chunks) {
    const std::string audio = pattern_bytes(3'670'016);  // 3.5 MiB
    const recordings::Identity identity{metadata_of(first_id, audio.size()), base::sha256_bytes(audio)};
    const std::string upload = "/api/v1/recordings/" + first_id.to_string() + "/upload";
    const std::string body =
        json_records::to_compact(json_records::Envelope<recordings::Identity>{json_records::ApiVersion::v1, identity});

    auto mismatch = client_->call(Method::post, "/api/v1/recordings/" + second_id.to_string() + "/upload",
                                  {{"content-type", "application/json"}}, body);
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(client_->call(Method::post, "/api/v1/recordings/abc/upload", {{"content-type", "application/json"}}, body).status, 400);
    EXPECT_EQ(client_->call(Method::post, upload, {}, body).status, 415);

    auto opened = client_->call(Method::post, upload, {{"content-type", "application/json"}}, body);
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto status = json_records::read_bytes<json_records::Envelope<recordings::UploadStatus>>(opened.body).value().data;
    const std::string session = status.session_id.to_string();

    EXPECT_EQ(client_->call(Method::patch, upload, {{"upload-offset", "0"}}, "x").status, 409);
    EXPECT_EQ(client_->call(Method::patch, upload, {{"upload-session", session}}, "x").status, 409);
    auto oversize = client_->call(Method::patch, upload, {{"upload-session", session}, {"upload-offset", "0"}},
                                  std::string(recordings::resume::max_chunk_bytes + 1, 'a'));
    EXPECT_EQ(oversize.status, 400);
    EXPECT_EQ(error_message(oversize), "Upload chunks must contain 1 byte to 1 MiB.");

    std::string braced = "{" + session + "}";
    for (std::uint64_t offset = 0; offset < audio.size(); offset += recordings::resume::max_chunk_bytes) {
        auto chunk = client_->call(Method::patch, upload,
                                   {{"upload-session", offset == 0 ? braced : session}, {"upload-offset", "+" + std::to_string(offset)}},
                                   audio.substr(offset, recordings::resume::max_chunk_bytes));
        ASSERT_EQ(chunk.status, 200) << chunk.body;
    }
    EXPECT_EQ(client_->call(Method::post, upload + "/finish").status, 409);
    auto finished = client_->call(Method::post, upload + "/finish", {{"upload-session", session}});
    ASSERT_EQ(finished.status, 200) << finished.body;
    auto saved = json_records::read_bytes<json_records::Envelope<recordings::UploadStatus>>(finished.body).value().data;
    EXPECT_TRUE(saved.saved);
    EXPECT_EQ(saved.offset, audio.size());
    EXPECT_EQ(get(final_dir(first_id) / "audio"), audio);
}

TEST_F(RoutesTest, unreadable_limits_answer_every_recording_route) {
    env_.set("TAMBLE_UPLOAD_CONCURRENCY", "0");
    lib::ModuleRouters modules;
    modules.recordings = recordings::http::router(runtime_.executor(), [this] { return give_access({store_, jobs_}); },
                                                  {&env_, clock_});
    http::TestClient client(http::Router::build(std::move(modules.recordings), http::static_fallback(), {}),
                            runtime_.executor());
    for (auto [method, target] : {std::pair{Method::get, "/api/v1/recordings/" + first_id.to_string()},
                                  std::pair{Method::post, std::string("/api/v1/recordings")}}) {
        auto answer = client.call(method, target);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_NE(answer.body.find("TAMBLE_UPLOAD_CONCURRENCY"), std::string::npos) << answer.body;
    }
}

}  // namespace
