#include "cleanup/modes/preview.h"

#include "jobs/disk.h"
#include "jobs/records.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace cleanup::modes::preview {
namespace {

api::ApiError refusal(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::invalid_request, std::string(message), false);
}

rt::Task<api::Result<std::string>> owned_build(processing::Pipeline pipeline, ProcessingAttempt attempt,
                                               vocabulary::Vocabulary vocabulary, diagnostics::Handle record) {
    co_return co_await processing::build_request(pipeline, attempt, vocabulary, std::move(record));
}

}  // namespace

std::chrono::milliseconds preview_duration(const ModeProfile& profile, provider::LatencyTable& latency) {
    if (profile.kind != ModeKind::super) return other_kinds_duration;
    return processing::planned_run_budget(profile, latency);
}

rt::Task<api::Result<std::string>> run_preview(ProcessingAttempt request, vocabulary::Vocabulary vocabulary,
                                               processing::Models models, diagnostics::Handle scope) {
    const auto duration = preview_duration(request.profile, *models.latency);
    // Previews never take a draft.
    processing::Pipeline pipeline = processing::model_pipeline(models, request, std::nullopt);
    co_return co_await processing::bounded(
        models, duration, owned_build(std::move(pipeline), std::move(request), std::move(vocabulary), std::move(scope)),
        refusal(timed_out_message));
}

rt::Task<api::Result<PreviewResult>> preview(std::shared_ptr<store::ModeStore> store, PreviewRequest request) {
    // Held until this returns or is dropped, on every path.
    auto permit = store->preview_gate.try_acquire();
    if (!permit) co_return base::fail(refusal(busy_message));

    const ModeProfile& profile = request.profile;
    const auto valid = store->neighbours.check_model ? store::validate_profile(profile, store->neighbours.check_model)
                                                     : store::validate_profile(profile);
    if (!valid) co_return base::fail(valid.error());
    auto context = store::apply_context_policy(profile, request.context);
    if (!context) co_return base::fail(std::move(context.error()));

    std::string passage;
    vocabulary::Vocabulary job_vocabulary;
    if (request.job_id) {
        auto job = co_await store->jobs->load_job(*request.job_id);
        if (!job) co_return base::fail(std::move(job.error()));
        const auto* succeeded = std::get_if<jobs::Succeeded>(&job->status);
        if (!succeeded) co_return base::fail(refusal(completed_message));
        passage = succeeded->result.transcript.raw_text;
        job_vocabulary = job->request.options.vocabulary;
    } else {
        passage = std::move(request.text);
    }
    if (passage.size() > passage_limit_bytes || processing::is_blank(passage))
        co_return base::fail(refusal(passage_message));

    Glossary glossary;
    if (request.glossary) {
        glossary = std::move(*request.glossary);
    } else {
        std::vector<Mishearing> learned;
        if (store->neighbours.read_learning) {
            auto read = co_await store->neighbours.read_learning(store->learning);
            if (read) learned = std::move(*read);
        }
        glossary = vocabulary::collect_unique_strings(job_vocabulary.hints, learned);
    }

    ProcessingAttempt attempt;
    attempt.profile = profile;
    attempt.request.profile_id = profile.id;
    attempt.request.profile_revision = profile.revision;
    attempt.request.context = std::move(*context);
    attempt.raw_text = passage;
    attempt.input_text = passage;
    attempt.glossary = std::move(glossary);

    auto access = co_await processing::models_of(*store);
    if (!access) co_return base::fail(std::move(access.error()));
    auto scope = std::make_shared<diagnostics::Cell>();
    const auto started = std::chrono::steady_clock::now();
    // The run and its children share one strand: its races and cancellations stay on it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto result = co_await asio::co_spawn(
        strand, run_preview(std::move(attempt), std::move(job_vocabulary), access->models, scope), asio::use_awaitable);
    Diagnostics record = scope->copy();
    record.processing_ms = diagnostics::whole_ms(std::chrono::steady_clock::now() - started);
    if (!result) co_return base::fail(std::move(result.error()));
    co_return PreviewResult{std::move(*result), std::move(passage), std::move(record)};
}

}  // namespace cleanup::modes::preview
