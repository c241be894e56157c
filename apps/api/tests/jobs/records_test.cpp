// The job record's stored form: exact compact bytes, what is left out or written as null, and
// which files read.
#include "job_support.h"

#include <gtest/gtest.h>

namespace jobs_test {
namespace {

constexpr std::string_view request_json =
    R"({"recording_id":"10000000-0000-4000-8000-0000000000a0","idempotency_key":"10000000-0000-4000-8000-000000000001",)"
    R"("options":{"selection":{"provider":"openai","model":"whisper-1"},"input_language":"en",)"
    R"("output_language":{"mode":"preserve"},"vocabulary":{"hints":[],"corrections":[],"snippets":[]},)"
    R"("cleanup":{"mode":"off"}}})";

std::string job_json(std::string_view status, std::string_view rest = "") {
    return std::string(R"({"id":"10000000-0000-4000-8000-000000000001","request":)") + std::string(request_json) +
           R"(,"created_at_ms":1700000000000,"updated_at_ms":1700000000000,"status":)" + std::string(status) +
           std::string(rest) + "}";
}

TEST(JobRecord, writes_a_job_without_recovery_with_exactly_five_keys) {
    const auto job = job_with(uuid(1), jobs::Queued{});
    EXPECT_EQ(json_records::to_compact(job), job_json(R"({"state":"queued"})"));
}

TEST(JobRecord, writes_every_part_in_declared_order) {
    jobs::RecognitionRecovery recovery;
    recovery.attempts_started = 2;
    recovery.failures.push_back({1, 5, error(api::ErrorCode::rate_limited, "Slow.")});
    recovery.failures.back().error.retry_after_ms = 1500;
    auto job = job_with(uuid(1), succeeded("hi", cleanup::ResultSucceeded{"Hi.", {providers::ProviderId::local, "m"}}),
                        recovery);
    job.request.retry_of_job_id = uuid(9);
    job.request.options.output_language = providers::TranslateLanguage{providers::TextLanguage::he};
    job.request.options.cleanup = cleanup::PolicyEnabled{{providers::ProviderId::openrouter, "gpt"}};
    job.request.options.vocabulary = {{"Kasbon"}, {{"tamble", "Tamble"}}, {{"sig", "Regards"}}};
    job.audio_preparation = jobs::AudioPreparation{64, 32, 2, 1, 1, 7};

    const std::string expected =
        R"({"id":"10000000-0000-4000-8000-000000000001","request":{"recording_id":"10000000-0000-4000-8000-0000000000a0",)"
        R"("idempotency_key":"10000000-0000-4000-8000-000000000001","options":{"selection":{"provider":"openai",)"
        R"("model":"whisper-1"},"input_language":"en","output_language":{"mode":"translate","language":"he"},)"
        R"("vocabulary":{"hints":["Kasbon"],"corrections":[{"from":"tamble","to":"Tamble"}],)"
        R"("snippets":[{"phrase":"sig","text":"Regards"}]},"cleanup":{"mode":"enabled","selection":)"
        R"({"provider":"openrouter","model":"gpt"}}},"retry_of_job_id":"10000000-0000-4000-8000-000000000009"},)"
        R"("created_at_ms":1700000000000,"updated_at_ms":1700000000000,"status":{"state":"succeeded","result":)"
        R"({"transcript":{"raw_text":"hi","selection":{"provider":"openai","model":"whisper-1"},)"
        R"("execution_location":"cloud","input_language":"en","output_language":{"mode":"preserve"}},)"
        R"("cleanup":{"state":"succeeded","cleaned_text":"Hi.","selection":{"provider":"local","model":"m"}}}},)"
        R"("recovery":{"attempts_started":2,"next_retry_at_ms":null,"waiting_for_capacity":false,"canceled":false,)"
        R"("failures":[{"attempt":1,"at_ms":5,"error":{"code":"rate_limited","message":"Slow.","retryable":true,)"
        R"("retry_after_ms":1500}}]},"audio_preparation":{"input_bytes":64,"output_bytes":32,"input_ms":2,)"
        R"("output_ms":1,"removed_ms":1,"preparation_ms":7}})";
    EXPECT_EQ(json_records::to_compact(job), expected);

    auto back = json_records::read_bytes<jobs::Job>(expected);
    ASSERT_TRUE(back) << json_records::full_message(back.error());
    EXPECT_EQ(*back, job);
}

TEST(JobRecord, reads_only_what_the_record_allows) {
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {"without recovery and audio preparation", job_json(R"({"state":"queued"})"), true},
        {"both optional keys null", job_json(R"({"state":"queued"})", R"(,"recovery":null,"audio_preparation":null)"),
         true},
        {"trailing white space", job_json(R"({"state":"queued"})") + " \t\r\n", true},
        {"text after the object", job_json(R"({"state":"queued"})") + "x", false},
        {"an undeclared key", job_json(R"({"state":"queued"})", R"(,"note":1)"), false},
        {"a repeated key", job_json(R"({"state":"queued"})", R"(,"recovery":null,"recovery":null)"), false},
        {"without status",
         std::string(R"({"id":"10000000-0000-4000-8000-000000000001","request":)") + std::string(request_json) +
             R"(,"created_at_ms":1,"updated_at_ms":1})",
         false},
        {"an unknown state", job_json(R"({"state":"done"})"), false},
        {"a queued status with a result", job_json(R"({"state":"queued","result":{}})"), false},
        {"recovery without next retry time",
         job_json(R"({"state":"queued"})",
                  R"(,"recovery":{"attempts_started":0,"waiting_for_capacity":false,"canceled":false,"failures":[]})"),
         true},
        {"recovery without failures",
         job_json(R"({"state":"queued"})",
                  R"(,"recovery":{"attempts_started":0,"next_retry_at_ms":null,"waiting_for_capacity":false,"canceled":false})"),
         false},
        {"audio preparation with a key missing",
         job_json(R"({"state":"queued"})",
                  R"(,"audio_preparation":{"input_bytes":1,"output_bytes":1,"input_ms":1,"output_ms":1,"removed_ms":1})"),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(json_records::read_bytes<jobs::Job>(c.text).has_value(), c.reads) << c.name;
}

TEST(JobRecord, writes_a_request_without_retry_id_without_the_key) {
    auto request = request_for(uuid(0xA0), uuid(1));
    EXPECT_EQ(json_records::to_compact(request), request_json);
    auto with_null = std::string(request_json);
    with_null.insert(with_null.size() - 1, R"(,"retry_of_job_id":null)");
    auto read = json_records::read_bytes<jobs::TranscriptionRequest>(with_null);
    ASSERT_TRUE(read);
    EXPECT_EQ(json_records::to_compact(*read), request_json);
}

}  // namespace
}  // namespace jobs_test
