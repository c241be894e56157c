#include "cleanup/modes/diagnostics.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cleanup::modes {

bool Diagnostics::is_empty() const {
    return processing_ms == 0 && original_sentences == 0 && !local_capacity_exhausted && !reused_draft &&
           !prepared_at_release && !fallback_used && !original_used && !first_response_ms && !response_complete_ms &&
           !input_tokens && !output_tokens && !thought_tokens && !served_by && !delivery && model_attempts.empty();
}

namespace diagnostics {

std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void open_attempt(const Handle& cell, const ModelSelection& selection, std::string role,
                  std::uint64_t started_after_ms) noexcept {
    if (!cell) return;
    cell->update([&](Diagnostics& record) {
        ModelAttempt attempt;
        attempt.selection = selection;
        attempt.role = std::move(role);
        attempt.state = "pending";
        attempt.started_after_ms = started_after_ms;
        if (attempt.role == "fallback") record.fallback_attempted = true;
        record.model_attempts.push_back(std::move(attempt));
    });
}

void note_attempt(const Handle& cell, std::string_view role, const std::optional<api::ApiError>& failure,
                  const Diagnostics& own) noexcept {
    if (!cell) return;
    cell->update([&](Diagnostics& record) {
        for (auto& attempt : record.model_attempts) {
            if (attempt.role != role) continue;
            attempt.state = failure ? "failed" : "succeeded";
            attempt.elapsed_ms = own.processing_ms;
            attempt.error = failure ? std::optional(failure->code) : std::nullopt;
            attempt.rejection = own.rejection;
            attempt.served_by = own.served_by;
            attempt.local_capacity_exhausted = own.local_capacity_exhausted;
            return;
        }
    });
}

api::ApiError note_rejection(const Handle& cell, std::string reason) noexcept {
    if (cell) cell->update([&](Diagnostics& record) { record.rejection = std::move(reason); });
    return api::ApiError::make(api::ErrorCode::invalid_provider_response, std::string(rejection_message), true);
}

void count_original_sentences(const Handle& cell, std::uint32_t count) noexcept {
    if (cell) cell->update([&](Diagnostics& record) { record.original_sentences += count; });
}

void mark_capacity_refused(const Handle& cell) noexcept {
    if (!cell) return;
    cell->update([](Diagnostics& record) { record.local_capacity_exhausted = true; });
}

void mark_draft_reused(const Handle& cell) noexcept {
    if (!cell) return;
    cell->update([](Diagnostics& record) {
        record.reused_draft = true;
        record.prepared_at_release = true;
    });
}

namespace {

std::optional<std::uint64_t> usage_count(const nlohmann::json& response, const std::array<const char*, 3>& paths) {
    for (const char* path : paths) {
        const nlohmann::json::json_pointer pointer(path);
        if (!response.contains(pointer)) continue;
        const auto& value = response.at(pointer);
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void note_response_at(Diagnostics& record, std::uint64_t elapsed_ms, const nlohmann::json& response) {
    record.response_complete_ms = elapsed_ms;
    record.input_tokens =
        usage_count(response, {"/usageMetadata/promptTokenCount", "/usage/input_tokens", "/usage/prompt_tokens"});
    record.output_tokens = usage_count(
        response, {"/usageMetadata/candidatesTokenCount", "/usage/output_tokens", "/usage/completion_tokens"});
    record.served_by.reset();
    if (response.is_object()) {
        auto found = response.find("provider");
        if (found != response.end() && found->is_string()) {
            const auto& name = found->get_ref<const std::string&>();
            if (!name.empty() && name.size() <= 64) record.served_by = name;
        }
    }
    record.thought_tokens = usage_count(response, {"/usageMetadata/thoughtsTokenCount",
                                                   "/usage/output_tokens_details/reasoning_tokens",
                                                   "/usage/completion_tokens_details/reasoning_tokens"});
}

void note_first_response(const Handle& cell, std::chrono::steady_clock::time_point request_started) noexcept {
    if (!cell) return;
    const std::uint64_t elapsed = whole_ms(std::chrono::steady_clock::now() - request_started);
    try {
        cell->update([&](Diagnostics& record) { record.first_response_ms = elapsed; });
    } catch (...) {
        // A note never fails the request.
    }
}

void note_response(const Handle& cell, std::chrono::steady_clock::time_point request_started,
                   const nlohmann::json& response) noexcept {
    if (!cell) return;
    const std::uint64_t elapsed = whole_ms(std::chrono::steady_clock::now() - request_started);
    try {
        cell->update([&](Diagnostics& record) { note_response_at(record, elapsed, response); });
    } catch (...) {
        // A note never fails the request.
    }
}

bool all_local_capacity_exhausted(const Diagnostics& record) {
    if (record.model_attempts.empty()) return false;
    return std::all_of(record.model_attempts.begin(), record.model_attempts.end(),
                       [](const ModelAttempt& attempt) { return attempt.local_capacity_exhausted; });
}

namespace {
void add_tokens(std::optional<std::uint64_t>& run, const std::optional<std::uint64_t>& part) {
    if (!run && !part) return;
    run = run.value_or(0) + part.value_or(0);
}
}  // namespace

void merge_part(Diagnostics& run, const Diagnostics& part) {
    run.model_attempts.insert(run.model_attempts.end(), part.model_attempts.begin(), part.model_attempts.end());
    add_tokens(run.input_tokens, part.input_tokens);
    add_tokens(run.output_tokens, part.output_tokens);
    add_tokens(run.thought_tokens, part.thought_tokens);
    run.original_sentences += part.original_sentences;
    run.fallback_used = run.fallback_used || part.fallback_used;
    run.fallback_attempted = run.fallback_attempted || part.fallback_attempted;
    if (part.selected_model) run.selected_model = part.selected_model;
}

void absorb_draft(Diagnostics& run, const Diagnostics& draft) {
    run.model_attempts.insert(run.model_attempts.end(), draft.model_attempts.begin(), draft.model_attempts.end());
    run.original_sentences += draft.original_sentences;
    run.reused_draft = true;
}

void mark_timed_out(Diagnostics& record) {
    for (auto& attempt : record.model_attempts) {
        if (attempt.state != "pending" && attempt.state != "timed_out") continue;
        attempt.state = "timed_out";
        attempt.elapsed_ms =
            record.processing_ms > attempt.started_after_ms ? record.processing_ms - attempt.started_after_ms : 0;
        attempt.error = api::ErrorCode::provider_timeout;
    }
}

std::chrono::milliseconds run_time_budget(const ModeProfile& profile,
                                          std::optional<std::chrono::milliseconds> fallback_delay) {
    using std::chrono::milliseconds;
    const milliseconds a = fallback_delay ? *fallback_delay + milliseconds(2000) : milliseconds(0);
    const milliseconds p(profile.polish_timeout_ms.value_or(3000));
    milliseconds c = p;
    if (profile.fallback_model) {
        const milliseconds f =
            profile.fallback_after_ms ? milliseconds(*profile.fallback_after_ms) + milliseconds(2000) : milliseconds(3500);
        c = std::max(p, f);
    }
    return std::max(a, c);
}

}  // namespace diagnostics
}  // namespace cleanup::modes
