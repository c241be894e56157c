#include "cleanup/routes.h"
#include "cleanup/text.h"
#include "vocabulary/processing.h"

#include "api_error_http.h"
#include "http/json_body.h"
#include "jobs/disk.h"
#include "jobs/recovery.h"
#include "jobs/runtime.h"
#include "json_records/envelope.h"
#include "runtime/once_cell.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cleanup {
namespace {

using api::ApiError;
using api::ErrorCode;
using providers::ModelSelection;

constexpr std::string_view transcript_too_long_message =
    "Cleanup input exceeds 100,000 bytes; the original transcript is retained.";

http::Response refused(ErrorCode code, std::string_view message, bool retryable) {
    return api::to_http_response(ApiError::make(code, std::string(message), retryable));
}

http::Response job_answer(const jobs::Job& job, int status) {
    http::Response response = http::envelope_response(job);
    response.status = status;
    return response;
}

ApiError stopped_error() {
    return ApiError::make(ErrorCode::provider_failed, std::string(jobs::runtime::cleanup_stopped_message), true);
}

struct ProcessedText {
    std::string text;
};

// Writes the run's outcome into the job's result, keeping the transcript as stored.
rt::Task<api::Result<void>> store_outcome(jobs::disk::JobStore& store, base::Uuid id, CleanupResult outcome) {
    auto job = co_await store.load_job(id);
    if (!job) co_return base::fail(std::move(job.error()));
    auto* done = std::get_if<jobs::Succeeded>(&job->status);
    if (!done) co_return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(no_transcript_message), false));
    jobs::Succeeded next = *done;
    next.result.cleanup = std::move(outcome);
    jobs::JobTransition transition{std::move(next), std::nullopt};
    auto saved = co_await store.update_job(id, std::move(transition), false);
    if (!saved) co_return base::fail(std::move(saved.error()));
    co_return api::Result<void>{};
}

rt::Task<api::Result<std::string>> guarded_clean(CleanupRun run) {
    try {
        co_return co_await clean_with_timeout(run);
    } catch (...) {
        co_return base::fail(stopped_error());
    }
}

}  // namespace

}  // namespace cleanup

namespace json_records {
template <>
inline constexpr auto record_fields<cleanup::ProcessedText> =
    record<cleanup::ProcessedText>("ProcessedText", field("text", &cleanup::ProcessedText::text));
}  // namespace json_records

namespace cleanup {

rt::Task<api::Result<std::string>> clean_as_one_span(std::string raw_text, vocabulary::Vocabulary,
                                                     ModelSelection selection,
                                                     std::shared_ptr<provider::SpanFormatter> formatter) {
    if (raw_text.size() > transcript_limit_bytes)
        co_return base::fail(ApiError::make(ErrorCode::invalid_request, std::string(transcript_too_long_message), false));
    std::vector<std::string> whole{std::move(raw_text)};
    auto spans = co_await formatter->format_spans(std::move(selection), std::move(whole));
    if (!spans) co_return base::fail(std::move(spans.error()));
    if (spans->size() != 1)
        co_return base::fail(ApiError::make(ErrorCode::invalid_provider_response, std::string(provider::malformed_message), true));
    co_return std::move(spans->front());
}

rt::Task<api::Result<std::string>> clean_validated(std::string raw_text, vocabulary::Vocabulary vocabulary,
                                                   ModelSelection selection,
                                                   std::shared_ptr<provider::SpanFormatter> formatter) {
    namespace processing = vocabulary::processing;
    // The replacement pass runs once; its pieces, and whether a snippet was used, stay with the
    // run so that the edited texts go back through the same join.
    auto processed = std::make_shared<processing::ProcessedText>();
    text::CleanupServices services;
    services.apply_vocabulary = [processed](std::string_view whole, const vocabulary::Vocabulary& vocab)
        -> api::Result<std::vector<text::VocabularyPiece>> {
        auto applied = processing::apply(whole, vocab);
        if (!applied) return base::fail(std::move(applied.error()));
        *processed = std::move(*applied);
        std::vector<text::VocabularyPiece> pieces;
        pieces.reserve(processed->pieces.size());
        for (const auto& piece : processed->pieces)
            pieces.push_back({piece.kind == processing::TextPiece::Kind::protected_text, piece.text});
        return pieces;
    };
    services.replace_plain_pieces = [processed](const std::vector<text::VocabularyPiece>&,
                                                std::vector<std::string> plain_texts) {
        // One rebuilt text per editable piece comes back, so the merge cannot miss one.
        auto merged = processing::replace_plain_pieces(*processed, plain_texts);
        return merged ? std::move(*merged) : processing::render(*processed);
    };
    services.format_spans = [formatter](ModelSelection chosen, std::vector<std::string> spans) {
        return formatter->format_spans(std::move(chosen), std::move(spans));
    };
    co_return co_await text::clean_transcript(std::move(raw_text), std::move(vocabulary), std::move(selection),
                                              std::move(services));
}

rt::Task<api::Result<StateHandle>> shared_state() {
    // Never destroyed: what it holds waits with executors that are gone at exit.
    static auto* cell = new rt::OnceCell<CleanupState>();
    auto init = []() -> rt::Task<api::Result<StateHandle>> {
        auto runtime = co_await jobs::runtime::shared();
        if (!runtime) co_return base::fail(std::move(runtime.error()));
        auto executor = co_await asio::this_coro::executor;
        auto state = std::make_shared<CleanupState>();
        state->executor = executor;
        state->jobs = (*runtime)->jobs;
        auto provider = co_await provider::CleanupProvider::create(executor);
        state->custom_models = provider->config().custom_models;
        state->formatter = provider->attach_handle((*runtime)->work);
        co_return state;
    };
    co_return co_await cell->get_or_try_init(std::move(init));
}

rt::Task<api::Result<std::string>> clean_with_timeout(const CleanupRun& run) {
    const StateHandle& state = run.state;
    auto work = state->clean(run.raw_text, run.vocabulary, run.selection, state->formatter);
    auto cleaned = co_await rt::with_timeout(state->timeout, std::move(work));
    if (!cleaned)
        co_return base::fail(ApiError::make(ErrorCode::provider_timeout, std::string(cleanup_timeout_message), true));
    co_return std::move(*cleaned);
}

rt::Task<void> run_job_cleanup(CleanupRun run) {
    const StateHandle state = run.state;
    // The cleaning runs as a task of its own, so whatever ends it early becomes a failed outcome.
    auto guarded = guarded_clean(run);
    auto inner = asio::co_spawn(state->executor, std::move(guarded), asio::use_awaitable);
    api::Result<std::string> cleaned = base::fail(stopped_error());
    try {
        cleaned = co_await std::move(inner);
    } catch (...) {
    }
    CleanupResult outcome = cleaned ? CleanupResult{ResultSucceeded{std::move(*cleaned), run.selection}}
                                    : CleanupResult{ResultFailed{std::move(cleaned.error())}};
    bool stored = false;
    for (int attempt = 1; attempt <= 3 && !stored; ++attempt) {
        auto saved = co_await store_outcome(*state->jobs, run.job_id, outcome);
        stored = saved.has_value();
        if (!stored && attempt < 3) co_await rt::sleep_for(state->persist_retry);
    }
    if (!stored && state->diagnostics) state->diagnostics(jobs::LogLevel::error, "cleanup", persistence_failed_message);
    auto guard = co_await state->running_lock.lock();
    state->running.erase(run.job_id);
}

rt::Task<http::Response> start_cleanup(StateGetter get_state, http::Request request) {
    const auto id = base::uuid_from_text(request.params.text("id").value_or(""));
    if (!id) co_return refused(ErrorCode::invalid_request, bad_job_id_message, false);
    auto selection = co_await http::read_json_body<ModelSelection>(request);
    if (!selection) co_return refused(ErrorCode::invalid_request, bad_selection_message, false);
    auto state = co_await get_state();
    if (!state) co_return api::to_http_response(std::move(state.error()));
    const StateHandle& s = *state;
    if (auto checked = provider::check_text_model(*s->custom_models, *selection); !checked)
        co_return api::to_http_response(std::move(checked.error()));

    auto guard = co_await s->running_lock.lock();
    auto job = co_await s->jobs->load_job(*id);
    if (!job) co_return api::to_http_response(std::move(job.error()));
    if (s->running.contains(*id)) co_return job_answer(*job, 202);
    const auto* done = std::get_if<jobs::Succeeded>(&job->status);
    if (!done) co_return refused(ErrorCode::invalid_request, no_transcript_message, false);
    auto limits = limits::setting::Limits::from_environment(*s->env);
    if (!limits) co_return api::to_http_response(std::move(limits.error()));
    if (s->running.size() >= limits->device_work_concurrency)
        co_return refused(ErrorCode::rate_limited, cleanup_busy_message, true);

    jobs::Succeeded pending = *done;
    pending.result.cleanup = ResultPending{};
    jobs::JobTransition transition{std::move(pending), std::nullopt};
    auto stored = co_await s->jobs->update_job(*id, std::move(transition), false);
    if (!stored) co_return api::to_http_response(std::move(stored.error()));
    s->running.insert(*id);
    CleanupRun run{*id, done->result.transcript.raw_text, job->request.options.vocabulary, *selection, s};
    rt::spawn(s->executor, run_job_cleanup(std::move(run)), "job cleanup");
    co_return job_answer(*stored, 202);
}

rt::Task<http::Response> list_providers(StateGetter get_state, http::Request) {
    custom::StoreHandle store;
    provider::KeyLookup keys = provider::provider_key;
    if (get_state) {
        auto state = co_await get_state();
        if (!state) co_return api::to_http_response(std::move(state.error()));
        store = (*state)->custom_models;
        if ((*state)->keys) keys = (*state)->keys;
    }
    if (!store) store = co_await custom::shared_store();
    auto listed = co_await provider::builtin_text_models(*store, keys);
    co_return http::envelope_response(std::move(listed));
}

rt::Task<http::Response> processed_transcript(StateGetter get_state, http::Request request) {
    const auto id = base::uuid_from_text(request.params.text("id").value_or(""));
    if (!id) co_return refused(ErrorCode::invalid_request, bad_job_id_message, false);
    auto state = co_await get_state();
    if (!state) co_return api::to_http_response(std::move(state.error()));
    auto job = co_await (*state)->jobs->load_job(*id);
    if (!job) co_return api::to_http_response(std::move(job.error()));
    if (!std::holds_alternative<jobs::Succeeded>(job->status))
        co_return refused(ErrorCode::invalid_request, no_processed_transcript_message, false);
    const auto& job_vocabulary = job->request.options.vocabulary;
    if (auto valid = job_vocabulary.validate(); !valid) co_return api::to_http_response(std::move(valid.error()));
    const auto& raw_text = std::get<jobs::Succeeded>(job->status).result.transcript.raw_text;
    const auto processed = vocabulary::processing::replace_terms(raw_text, job_vocabulary, true);
    co_return http::envelope_response(ProcessedText{vocabulary::processing::render(processed)});
}

http::RouteTable router(StateGetter state) {
    // The listing needs no runtime: it reads the given state only when a caller injected one.
    const StateGetter listing = state;
    if (!state) state = shared_state;
    http::RouteTable routes;
    routes.post("/api/v1/jobs/{id}/cleanup", [state](http::Request request) { return start_cleanup(state, std::move(request)); });
    routes.get("/api/v1/cleanup/providers",
               [listing](http::Request request) { return list_providers(listing, std::move(request)); });
    routes.get("/api/v1/jobs/{id}/processed",
               [state](http::Request request) { return processed_transcript(state, std::move(request)); });
    return routes;
}

http::RouteTable routes() {
    http::RouteTable all = router();
    all.merge(custom::router());
    return all;
}

}  // namespace cleanup
