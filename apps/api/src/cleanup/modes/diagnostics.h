#pragma once
// Diagnostics scopes of mode processing. The record a run collects into is handed to the work as
// an explicit argument (a shared cell), never through thread-local state: the scope creates or
// takes the cell, runs the work with it, then closes a copy with the elapsed time.
#include "cleanup/modes/records.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <utility>

namespace cleanup::modes::diagnostics {

// One record behind its mutex, shared by the scope, the work and (for a run) the live table.
struct Cell {
    std::mutex mutex;
    Diagnostics record;

    Diagnostics copy() {
        std::lock_guard lock(mutex);
        return record;
    }
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex);
        change(record);
    }
};
using Handle = std::shared_ptr<Cell>;

// Whole milliseconds of a duration, the remainder dropped.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed);

// Runs `work` with `cell` as its record and answers its result with a copy of the record whose
// `processing_ms` is the elapsed time since the scope started.
template <class T>
rt::Task<std::pair<T, Diagnostics>> record_diagnostics(Handle cell, std::function<rt::Task<T>(Handle)> work) {
    const auto started = std::chrono::steady_clock::now();
    T result = co_await work(cell);
    Diagnostics closed = cell->copy();
    closed.processing_ms = whole_ms(std::chrono::steady_clock::now() - started);
    co_return std::pair<T, Diagnostics>{std::move(result), std::move(closed)};
}

// record_diagnostics with a fresh record.
template <class T>
rt::Task<std::pair<T, Diagnostics>> finish_record(std::function<rt::Task<T>(Handle)> work) {
    co_return co_await record_diagnostics<T>(std::make_shared<Cell>(), std::move(work));
}

inline constexpr std::string_view rejection_message =
    "The text model returned invalid segments or removed an input language. Original text and protected values are "
    "retained.";

// Notes into the record behind a cell. Without a cell (no scope) they change nothing; they never fail.
// A pending attempt of `role`; a "fallback" one also marks `fallback_attempted`.
void open_attempt(const Handle& cell, const ModelSelection& selection, std::string role,
                  std::uint64_t started_after_ms) noexcept;
// Closes the first attempt of `role` from the attempt's own closed record and outcome.
void note_attempt(const Handle& cell, std::string_view role, const std::optional<api::ApiError>& failure,
                  const Diagnostics& own) noexcept;
// Keeps the reason (replacing an earlier one) and answers the error of a rejected reply, scope or not.
api::ApiError note_rejection(const Handle& cell, std::string reason) noexcept;
void count_original_sentences(const Handle& cell, std::uint32_t count) noexcept;
void mark_draft_reused(const Handle& cell) noexcept;
// The text-model request found no capacity (no work slot, or the local model stayed busy): the
// record's `local_capacity_exhausted`, which lets a run move on to a fresh request.
void mark_capacity_refused(const Handle& cell) noexcept;

// The text model's answer began to arrive (status and headers): the time since its request started.
void note_first_response(const Handle& cell, std::chrono::steady_clock::time_point request_started) noexcept;
// A complete response of the text model: the time since its request started, the token counts
// under the Gemini, Responses or chat-completions paths (first present path, a non-negative
// integer or nothing) and the serving `provider` (1 to 64 bytes). Each value replaces the last.
void note_response(const Handle& cell, std::chrono::steady_clock::time_point request_started,
                   const nlohmann::json& response) noexcept;
void note_response_at(Diagnostics& record, std::uint64_t elapsed_ms, const nlohmann::json& response);

// True when there is an attempt and every attempt ran out of local capacity.
bool all_local_capacity_exhausted(const Diagnostics& record);
// A chunk's closed record joins its run's: attempts appended, tokens and original sentences added,
// the fallback flags or-ed, its selected model taken when it has one.
void merge_part(Diagnostics& run, const Diagnostics& part);
// A prepared draft's record joins the run's that took its text over.
void absorb_draft(Diagnostics& run, const Diagnostics& draft);

// Every pending or timed-out attempt becomes timed out, its elapsed time measured against the
// record's `processing_ms`.
void mark_timed_out(Diagnostics& record);

// The time budget of one Super run: the larger of the fallback start delay plus 2 s (when there is
// one) and the polishing wait (`polish_timeout_ms` or 3 s; with a fallback model at least
// `fallback_after_ms` + 2 s, or 3.5 s).
std::chrono::milliseconds run_time_budget(const ModeProfile& profile,
                                          std::optional<std::chrono::milliseconds> fallback_delay);

}  // namespace cleanup::modes::diagnostics
