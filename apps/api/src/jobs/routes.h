#pragma once
// The job routes: POST /api/v1/transcriptions (create a job, or answer a repeat with it),
// GET /api/v1/jobs/{id} (one job read from its file) and POST /api/v1/jobs/{id}/cancel-retries;
// the jobs router also carries the latency statistics route.
// Each handler checks what it takes from the request, then obtains the runtime, then calls the
// job store.
#include "api_error.h"
#include "http/router.h"
#include "jobs/disk.h"
#include "runtime/task.h"

#include <functional>
#include <memory>
#include <string_view>

namespace jobs {

inline constexpr std::string_view bad_request_body_message = "Expected a version-one transcription request.";
inline constexpr std::string_view bad_job_id_message = "Job ID must be a UUID.";

// The two runtime members the routes use.
struct RouteAccess {
    std::shared_ptr<disk::JobStore> jobs;
    // Wakes the job worker (notify-one: remembered when it is busy).
    std::function<void()> wake_worker;
};

// jobs::runtime::shared_state: the process-wide runtime, opened on first use, or the error that
// kept it from opening (the next call tries again).
using RuntimeGetter = std::function<rt::Task<api::Result<RouteAccess>>()>;

rt::Task<http::Response> create_transcription(const RuntimeGetter& runtime, http::Request request);
rt::Task<http::Response> get_job(const RuntimeGetter& runtime, http::Request request);
rt::Task<http::Response> cancel_retries(const RuntimeGetter& runtime, http::Request request);

// The three routes and GET /api/v1/statistics/latency, for the jobs slot of the API's router.
http::RouteTable router(RuntimeGetter runtime);

}  // namespace jobs
