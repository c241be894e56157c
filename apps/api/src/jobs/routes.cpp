#include "jobs/routes.h"

#include "api_error_http.h"
#include "http/json_body.h"
#include "jobs/records.h"
#include "latency/statistics.h"

#include <optional>
#include <string>
#include <utility>

namespace jobs {
namespace {

std::optional<base::Uuid> job_id_of(const http::Request& request) {
    auto text = request.params.text("id");
    if (!text) return std::nullopt;
    return base::uuid_from_text(*text);
}

http::Response bad_job_id() {
    return api::to_http_response(
        api::ApiError::make(api::ErrorCode::invalid_request, std::string(bad_job_id_message), false));
}

http::Response job_answer(Job job, int status) {
    auto response = http::envelope_response(std::move(job));
    response.status = status;
    return response;
}

}  // namespace

rt::Task<http::Response> create_transcription(const RuntimeGetter& runtime, http::Request request) {
    // Every refusal of the body, whatever its cause, is the same sentence.
    auto body = co_await http::read_json_body<TranscriptionRequest>(request);
    if (!body) co_return http::sentence_rejection(bad_request_body_message);
    auto access = co_await runtime();
    if (!access) co_return api::to_http_response(std::move(access.error()));
    auto transcription = std::move(*body);
    auto job = co_await access->jobs->create_transcription(std::move(transcription));
    if (!job) co_return api::to_http_response(std::move(job.error()));
    if (access->wake_worker) access->wake_worker();
    co_return job_answer(std::move(*job), 202);
}

rt::Task<http::Response> get_job(const RuntimeGetter& runtime, http::Request request) {
    const auto id = job_id_of(request);
    if (!id) co_return bad_job_id();
    auto access = co_await runtime();
    if (!access) co_return api::to_http_response(std::move(access.error()));
    auto job = co_await access->jobs->load_job(*id);
    if (!job) co_return api::to_http_response(std::move(job.error()));
    co_return job_answer(std::move(*job), 200);
}

rt::Task<http::Response> cancel_retries(const RuntimeGetter& runtime, http::Request request) {
    const auto id = job_id_of(request);
    if (!id) co_return bad_job_id();
    auto access = co_await runtime();
    if (!access) co_return api::to_http_response(std::move(access.error()));
    auto job = co_await access->jobs->cancel_retries(*id);
    if (!job) co_return api::to_http_response(std::move(job.error()));
    if (access->wake_worker) access->wake_worker();
    co_return job_answer(std::move(*job), 200);
}

http::RouteTable router(RuntimeGetter runtime) {
    auto shared = std::make_shared<const RuntimeGetter>(std::move(runtime));
    http::RouteTable table;
    table.post("/api/v1/transcriptions",
               [shared](http::Request request) { return create_transcription(*shared, std::move(request)); });
    table.get("/api/v1/jobs/{id}", [shared](http::Request request) { return get_job(*shared, std::move(request)); });
    table.post("/api/v1/jobs/{id}/cancel-retries",
               [shared](http::Request request) { return cancel_retries(*shared, std::move(request)); });
    // latency.json lies in the runtime's data directory.
    latency::LatencyFileSource latency_file = [shared]() -> rt::Task<api::Result<std::filesystem::path>> {
        auto access = co_await (*shared)();
        if (!access) co_return base::fail(std::move(access.error()));
        co_return access->jobs->latency_path();
    };
    table.merge(latency::statistics_routes(std::move(latency_file)));
    return table;
}

}  // namespace jobs
