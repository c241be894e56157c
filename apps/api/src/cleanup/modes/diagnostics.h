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

// Every pending or timed-out attempt becomes timed out, its elapsed time measured against the
// record's `processing_ms`.
void mark_timed_out(Diagnostics& record);

// The time budget of one Super run: the larger of the fallback start delay plus 2 s (when there is
// one) and the polishing wait (`polish_timeout_ms` or 3 s; with a fallback model at least
// `fallback_after_ms` + 2 s, or 3.5 s).
std::chrono::milliseconds run_time_budget(const ModeProfile& profile,
                                          std::optional<std::chrono::milliseconds> fallback_delay);

}  // namespace cleanup::modes::diagnostics
