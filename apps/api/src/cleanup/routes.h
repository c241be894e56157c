#pragma once
// Cleanup of a finished job after the fact: POST /api/v1/jobs/{id}/cleanup starts one run that
// formats the saved transcript span by span and stores the outcome as the job's cleanup result
// (the transcript itself is never changed); GET /api/v1/cleanup/providers lists the cloud text
// models; GET /api/v1/jobs/{id}/processed answers the transcript after the vocabulary pass.
//
// Runs are detached tasks, at most the device work concurrency at once; the set of running job
// ids is held across a POST's whole check-and-start, so one job never runs twice. A run whose
// outcome cannot be stored leaves `pending`, which the runtime's next opening turns into failed.
#include "api_error.h"
#include "base/uuid.h"
#include "cleanup/provider.h"
#include "http/router.h"
#include "jobs/neighbours.h"
#include "limits/setting.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "vocabulary/records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace jobs::disk {
class JobStore;
}

namespace cleanup {

inline constexpr std::string_view bad_job_id_message = "Job ID must be a UUID.";
inline constexpr std::string_view bad_selection_message = "Expected a version-one cleanup model selection.";
inline constexpr std::string_view no_transcript_message = "Cleanup requires a successfully saved original transcript.";
inline constexpr std::string_view no_processed_transcript_message =
    "Vocabulary processing requires a saved original transcript.";
inline constexpr std::string_view cleanup_busy_message = "Cleanup is busy; retry from the saved transcript.";
inline constexpr std::string_view cleanup_timeout_message =
    "Cleanup timed out. The original transcript is available; retry cleanup when ready.";
inline constexpr std::string_view persistence_failed_message =
    "Cleanup result persistence failed; original transcript retained and explicit retry available";
inline constexpr std::size_t transcript_limit_bytes = 100'000;

// Cleans one transcript through the formatter: the input limit, the spans, their checks and the
// rebuilt text. Output validation provides the real one (cleanup::text::clean_transcript).
using TranscriptCleaner = std::function<rt::Task<api::Result<std::string>>(
    std::string raw_text, vocabulary::Vocabulary vocabulary, providers::ModelSelection selection,
    std::shared_ptr<provider::SpanFormatter> formatter)>;

// Until output validation is merged: the whole transcript as one span, which must come back as
// exactly one span.
rt::Task<api::Result<std::string>> clean_as_one_span(std::string raw_text, vocabulary::Vocabulary vocabulary,
                                                     providers::ModelSelection selection,
                                                     std::shared_ptr<provider::SpanFormatter> formatter);

// Output validation (cleanup::text::clean_transcript) over the formatter, after the vocabulary's
// replacement pass: the text its corrections and snippets inserted is protected (no model sees
// it), the transcript's own pieces are the ones the model formats.
rt::Task<api::Result<std::string>> clean_validated(std::string raw_text, vocabulary::Vocabulary vocabulary,
                                                   providers::ModelSelection selection,
                                                   std::shared_ptr<provider::SpanFormatter> formatter);

struct CleanupState {
    rt::Executor executor;
    std::chrono::milliseconds timeout{45'000};
    std::shared_ptr<jobs::disk::JobStore> jobs;
    std::shared_ptr<provider::SpanFormatter> formatter;
    custom::StoreHandle custom_models;
    provider::KeyLookup keys;  // for the listing's `configured`; provider_key when empty
    TranscriptCleaner clean = clean_validated;
    const limits::setting::Environment* env = &limits::setting::process_environment();
    jobs::Diagnostics diagnostics = jobs::log_to_stderr;
    std::chrono::milliseconds persist_retry{1'000};

    rt::AsyncMutex running_lock;  // held across a POST's check-and-start and a run's removal
    std::set<base::Uuid> running;
};

using StateHandle = std::shared_ptr<CleanupState>;
using StateGetter = std::function<rt::Task<api::Result<StateHandle>>()>;

// The process-wide state, made once: after the runtime opened, with a CleanupProvider holding
// the runtime's work limits.
rt::Task<api::Result<StateHandle>> shared_state();

// The three routes; with no getter, shared_state.
http::RouteTable router(StateGetter state = {});
// router, then the custom-model routes of the process-wide store.
http::RouteTable routes();

rt::Task<http::Response> start_cleanup(StateGetter state, http::Request request);
rt::Task<http::Response> list_providers(StateGetter state, http::Request request);
rt::Task<http::Response> processed_transcript(StateGetter state, http::Request request);

struct CleanupRun {
    base::Uuid job_id;
    std::string raw_text;
    vocabulary::Vocabulary vocabulary;
    providers::ModelSelection selection;
    StateHandle state;
};

// One run: the cleaning under the state's time limit, then its outcome stored (three attempts).
rt::Task<void> run_job_cleanup(CleanupRun run);
rt::Task<api::Result<std::string>> clean_with_timeout(const CleanupRun& run);

}  // namespace cleanup
