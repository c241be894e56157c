// The job routes through the in-process client and the API's real router: idempotent creation,
// the refusals of creation, reading a job and canceling its retries.
#include "jobs/routes.h"

#include "files_faults.h"
#include "http/test_client.h"
#include "job_support.h"
#include "json_records/envelope.h"
#include "lib/router.h"
#include "limits/storage.h"

#include <gtest/gtest.h>

namespace jobs_test {
namespace {

using http::Method;

std::string envelope(const jobs::TranscriptionRequest& request) {
    return json_records::to_compact(json_records::Envelope<jobs::TranscriptionRequest>{json_records::ApiVersion::v1, request});
}

std::string error_body(std::string_view code, std::string_view message, bool retryable) {
    return json_records::to_compact(json_records::ErrorEnvelope<api::ApiError>{
        json_records::ApiVersion::v1,
        api::ApiError::make(*json_records::read_text<api::ErrorCode>("\"" + std::string(code) + "\""), std::string(message),
                            retryable)});
}

class JobRoutesTest : public StoreTest {
protected:
    http::TestClient& client() {
        if (!client_) {
            jobs::RuntimeGetter getter = [this]() -> rt::Task<api::Result<jobs::RouteAccess>> {
                if (runtime_error_) co_return base::fail(*runtime_error_);
                co_return jobs::RouteAccess{store_shared(), [this] { ++wakes_; }};
            };
            lib::ModuleRouters modules;
            modules.jobs = jobs::router(std::move(getter));
            lib::RouterServices services;
            services.env = &env_;
            client_.emplace(lib::api_router(runtime_.executor(), std::move(modules), services), runtime_.executor());
        }
        return *client_;
    }
    std::shared_ptr<jobs::disk::JobStore> store_shared() {
        store();
        return store_;
    }

    http::ClientResponse post(const std::string& body, std::string_view content_type = "application/json") {
        http::Headers headers;
        if (!content_type.empty()) headers.set("content-type", std::string(content_type));
        return client().call(Method::post, "/api/v1/transcriptions", headers, body);
    }
    http::ClientResponse post(const jobs::TranscriptionRequest& request) { return post(envelope(request)); }

    jobs::Job job_of(const http::ClientResponse& answer) {
        auto read = json_records::read_bytes<json_records::Envelope<jobs::Job>>(answer.body);
        EXPECT_TRUE(read) << answer.body;
        return read ? read->data : jobs::Job{};
    }

    limits::setting::MapEnvironment env_;
    std::optional<api::ApiError> runtime_error_;
    std::atomic<int> wakes_{0};
    std::optional<http::TestClient> client_;
};

TEST_F(JobRoutesTest, the_same_request_twice_answers_the_same_job_and_announces_it_once) {
    const auto request = request_for(uuid(0xA0), uuid(1));
    auto first = post(request);
    ASSERT_EQ(first.status, 202) << first.body;
    auto second = post(request);
    ASSERT_EQ(second.status, 202) << second.body;
    EXPECT_EQ(second.body, first.body);
    const auto job = job_of(first);
    EXPECT_EQ(job.request, request);
    EXPECT_EQ(job.status, jobs::JobStatus{jobs::Queued{}});
    EXPECT_EQ(job.created_at_ms, start_ms);
    EXPECT_EQ(job.recovery, jobs::RecognitionRecovery{});
    EXPECT_EQ(file_job(job.id), job);
    EXPECT_EQ(store().events().current_sequence(), 1u);
    EXPECT_EQ(wakes_.load(), 2);
    EXPECT_EQ(capacity_->pending(), 1u);
    EXPECT_EQ(latency_->calls(), (std::vector<std::string>{"start_record", "mark:job_durable"}));

    // The repeat answers the job as it stands now.
    ASSERT_TRUE(run(store().update_status(job.id, jobs::Transcribing{})));
    auto third = post(request);
    ASSERT_EQ(third.status, 202);
    EXPECT_EQ(job_of(third).status, jobs::JobStatus{jobs::Transcribing{}});
}

TEST_F(JobRoutesTest, refuses_unreadable_bodies_with_one_sentence) {
    const std::string valid = envelope(request_for(uuid(0xA0), uuid(1)));
    std::string version_two = valid;
    version_two.replace(version_two.find("\"1\""), 3, "\"2\"");
    std::string extra_key = valid;
    extra_key.insert(extra_key.size() - 1, R"(,"extra":1)");
    struct Case {
        std::string name;
        std::string body;
        std::string content_type;
    };
    const Case cases[] = {
        {"version 2", version_two, "application/json"},
        {"an undeclared key", extra_key, "application/json"},
        {"no content type", valid, ""},
        {"malformed JSON", valid.substr(0, valid.size() - 1), "application/json"},
        {"an idempotency key that is no UUID", std::string(valid).replace(valid.find("10000000-0000-4000-8000-000000000001"), 36, "key"),
         "application/json"},
    };
    for (const auto& c : cases) {
        auto answer = post(c.body, c.content_type);
        EXPECT_EQ(answer.status, 400) << c.name;
        EXPECT_EQ(answer.body, error_body("invalid_request", "Expected a version-one transcription request.", false))
            << c.name;
    }
    EXPECT_EQ(store().events().current_sequence(), 0u);
}

TEST_F(JobRoutesTest, refuses_oversized_requests_and_unusable_model_names) {
    // Pads the request with one hint until its compact text has the wanted length.
    auto sized = [](std::uint8_t key, std::size_t length) {
        auto request = request_for(uuid(0xA0), uuid(key));
        request.options.vocabulary.hints.push_back("");
        const std::size_t base = json_records::to_compact(request).size();
        request.options.vocabulary.hints.back().assign(length - base, 'h');
        EXPECT_EQ(json_records::to_compact(request).size(), length);
        return request;
    };
    auto named = [](std::uint8_t key, std::string model) {
        auto request = request_for(uuid(0xA0), uuid(key));
        request.options.selection.model = std::move(model);
        return request;
    };
    const std::string size_refusal = error_body("invalid_request", "Transcription options exceed 128 KiB.", false);
    const std::string name_refusal =
        error_body("invalid_request", "Choose a nonempty provider model name (at most 256 bytes).", false);
    struct Case {
        std::string name;
        jobs::TranscriptionRequest request;
        int status;
        std::string body;  // empty: a job
    };
    const Case cases[] = {
        {"131,072 bytes", sized(1, 131'072), 202, ""},
        {"131,073 bytes", sized(2, 131'073), 400, size_refusal},
        {"a 256-byte model name", named(3, std::string(256, 'm')), 202, ""},
        {"a 257-byte model name", named(4, std::string(257, 'm')), 400, name_refusal},
        {"a blank model name", named(5, " \t\u3000 "), 400, name_refusal},
        {"an empty model name", named(6, ""), 400, name_refusal},
        {"a padded model name", named(7, "  whisper-1 "), 202, ""},
    };
    auto unlimited = config();
    unlimited.limits.device_max_pending_jobs = 100;
    store_ = std::make_shared<jobs::disk::JobStore>(unlimited);
    for (const auto& c : cases) {
        auto answer = post(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body) << c.name;
        }
    }
    EXPECT_EQ(store().events().current_sequence(), 3u);
}

TEST_F(JobRoutesTest, refuses_new_jobs_beyond_the_budgets_but_answers_repeats) {
    auto small = config();
    small.limits.device_max_pending_jobs = 2;
    small.limits.max_jobs = 3;
    store_ = std::make_shared<jobs::disk::JobStore>(small);
    const std::string budget = error_body("rate_limited",
                                          "Job budget reached; wait for pending work or export/delete history before "
                                          "retrying. Saved audio is retained.",
                                          true);

    ASSERT_EQ(post(request_for(uuid(0xA0), uuid(1))).status, 202);
    ASSERT_EQ(post(request_for(uuid(0xA1), uuid(2))).status, 202);
    auto active_full = post(request_for(uuid(0xA2), uuid(3)));
    EXPECT_EQ(active_full.status, 429);
    EXPECT_EQ(active_full.body, budget);
    EXPECT_EQ(active_full.header("retry-after"), "30");
    EXPECT_EQ(post(request_for(uuid(0xA0), uuid(1))).status, 202);  // a repeat passes every limit

    // Finished jobs free the active budget; the saved-job budget still counts them.
    auto first = run(store().load_job(job_of(post(request_for(uuid(0xA0), uuid(1)))).id));
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(store().cancel_retries(first->id)));
    ASSERT_EQ(post(request_for(uuid(0xA2), uuid(3))).status, 202);
    ASSERT_TRUE(run(store().cancel_retries(job_of(post(request_for(uuid(0xA2), uuid(3)))).id)));
    auto saved_full = post(request_for(uuid(0xA3), uuid(4)));
    EXPECT_EQ(saved_full.status, 429);
    EXPECT_EQ(saved_full.body, budget);
}

TEST_F(JobRoutesTest, refuses_when_the_queue_is_full_or_the_key_belongs_to_another_request) {
    capacity_->max_pending = 1;
    ASSERT_EQ(post(request_for(uuid(0xA0), uuid(1))).status, 202);
    auto full = post(request_for(uuid(0xA1), uuid(2)));
    EXPECT_EQ(full.status, 429);
    EXPECT_EQ(full.body, error_body("rate_limited", "Server queue is full; retry from saved audio.", true));

    auto other = request_for(uuid(0xA0), uuid(1));
    other.options.input_language = providers::InputLanguage::he;
    auto conflict = post(other);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body,
              error_body("idempotency_conflict",
                         "Idempotency key belongs to different options; use a new key for an intentional retry.", false));
    auto with_retry = request_for(uuid(0xA0), uuid(1));
    with_retry.retry_of_job_id = uuid(9);
    EXPECT_EQ(post(with_retry).status, 409);
    EXPECT_EQ(store().queue_slots_held(), 1u);
}

TEST_F(JobRoutesTest, checks_what_a_retry_refers_to) {
    put_job(job_with(uuid(1), jobs::Failed{error(api::ErrorCode::provider_failed, "x", false)}));  // recording A0
    put_job(job_with(uuid(2), jobs::Queued{}));                                                      // recording A0
    auto retry = [](std::uint8_t key, std::uint8_t recording, Uuid of) {
        auto request = request_for(uuid(recording), uuid(key));
        request.retry_of_job_id = of;
        return request;
    };
    const std::string reference =
        error_body("invalid_request", "Retry must reference an existing attempt for the same recording.", false);
    auto of_failed = post(retry(0x11, 0xA0, uuid(1)));
    EXPECT_EQ(of_failed.status, 202) << of_failed.body;
    auto of_queued = post(retry(0x12, 0xA0, uuid(2)));
    EXPECT_EQ(of_queued.status, 409);
    EXPECT_EQ(of_queued.body, error_body("idempotency_conflict",
                                         "Transcription is already queued or retrying automatically; wait for this saved "
                                         "attempt to finish.",
                                         false));
    auto other_recording = post(retry(0x13, 0xA1, uuid(1)));
    EXPECT_EQ(other_recording.status, 400);
    EXPECT_EQ(other_recording.body, reference);
    auto unknown = post(retry(0x14, 0xA0, uuid(0x77)));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, reference);
}

TEST_F(JobRoutesTest, passes_on_the_refusals_of_the_recording_store_and_the_ledger) {
    audio_->refuse(uuid(0xA1), error(api::ErrorCode::audio_not_saved,
                                     "Audio is incomplete or explicitly deleted; upload retained audio before "
                                     "transcription.",
                                     false));
    auto not_saved = post(request_for(uuid(0xA1), uuid(1)));
    EXPECT_EQ(not_saved.status, 409);
    EXPECT_EQ(not_saved.body, error_body("audio_not_saved",
                                         "Audio is incomplete or explicitly deleted; upload retained audio before "
                                         "transcription.",
                                         false));

    // A device limit far below the 4 MiB a creation reserves.
    limits::setting::Limits tight;
    tight.device_storage_bytes = 1'048'576;
    auto with_ledger = config();
    with_ledger.ledger = limits::storage::StorageLedger::create(data_dir_, tight);
    store_ = std::make_shared<jobs::disk::JobStore>(with_ledger);
    auto full = post(request_for(uuid(0xA0), uuid(2)));
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.body, error_body("storage_full",
                                    "Storage is full. Delete saved audio or history to free space, then retry. Saved "
                                    "audio is kept.",
                                    true));
    EXPECT_TRUE(names_in_jobs().empty());
    EXPECT_EQ(capacity_->pending(), 0u);
}

TEST_F(JobRoutesTest, a_failed_creation_write_leaves_nothing_behind) {
    platform::files::testing::fail_writes_after(0, std::make_error_code(std::errc::io_error));
    auto failed = post(request_for(uuid(0xA0), uuid(1)));
    platform::files::testing::stop_failing_writes();
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, error_body("storage_failed", storage_message(), true));
    EXPECT_TRUE(names_in_jobs().empty());
    EXPECT_EQ(capacity_->pending(), 0u);
    EXPECT_EQ(store().queue_slots_held(), 0u);

    // The index was dropped: a job put there meanwhile is found by the next creation's scan.
    put_job(job_with(uuid(1), jobs::Queued{}));  // holds idempotency key uuid(1)
    auto repeat = post(request_for(uuid(0xA0), uuid(1)));
    EXPECT_EQ(repeat.status, 202);
    EXPECT_EQ(job_of(repeat).id, uuid(1));
}

TEST_F(JobRoutesTest, reads_one_job) {
    const auto job = job_with(uuid(1), succeeded("hello"));
    put_job(job);
    auto found = client().get("/api/v1/jobs/" + uuid(1).to_string());
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, json_records::to_compact(json_records::Envelope<jobs::Job>{json_records::ApiVersion::v1, job}));
    EXPECT_EQ(found.header("content-type"), "application/json");

    auto missing = client().get("/api/v1/jobs/" + uuid(2).to_string());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error_body("recording_not_found", "Transcription job was not found.", false));

    auto not_an_id = client().get("/api/v1/jobs/not-a-uuid");
    EXPECT_EQ(not_an_id.status, 400);
    EXPECT_EQ(not_an_id.body, error_body("invalid_request", "Job ID must be a UUID.", false));
}

TEST_F(JobRoutesTest, cancels_retries) {
    const auto done = job_with(uuid(1), succeeded("hello"));
    put_job(done);
    put_job(job_with(uuid(2), jobs::Queued{}));
    auto cancel = [&](const std::string& id) {
        return client().call(Method::post, "/api/v1/jobs/" + id + "/cancel-retries");
    };

    auto unchanged = cancel(uuid(1).to_string());
    EXPECT_EQ(unchanged.status, 200);
    EXPECT_EQ(job_of(unchanged), done);

    auto canceled = cancel(uuid(2).to_string());
    EXPECT_EQ(canceled.status, 200);
    const auto job = job_of(canceled);
    EXPECT_EQ(job.status, jobs::JobStatus{jobs::Failed{error(api::ErrorCode::interrupted,
                                                             "Transcription retry canceled; saved audio is retained.",
                                                             false)}});
    EXPECT_TRUE(job.recovery && job.recovery->canceled);
    EXPECT_EQ(wakes_.load(), 2);

    EXPECT_EQ(cancel(uuid(3).to_string()).status, 404);
    auto bad = cancel("123");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, error_body("invalid_request", "Job ID must be a UUID.", false));
}

TEST_F(JobRoutesTest, serves_the_latency_statistics_of_the_runtime_data_directory) {
    auto answer = client().get("/api/v1/statistics/latency");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"api_version":"1","data":{"records":[]}})");
}

TEST_F(JobRoutesTest, answers_the_error_of_a_runtime_that_cannot_open) {
    runtime_error_ = error(api::ErrorCode::storage_failed, storage_message());
    auto created = post(request_for(uuid(0xA0), uuid(1)));
    EXPECT_EQ(created.status, 503);
    EXPECT_EQ(created.body, error_body("storage_failed", storage_message(), true));
    EXPECT_EQ(client().get("/api/v1/jobs/" + uuid(1).to_string()).status, 503);
    EXPECT_EQ(client().get("/api/v1/statistics/latency").status, 503);
    // A body that does not read is refused before the runtime is asked for.
    EXPECT_EQ(post("{").status, 400);
}

}  // namespace
}  // namespace jobs_test
