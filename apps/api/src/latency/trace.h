#pragma once
// Timing traces of dictations, in memory: per recording id, named marks with the milliseconds
// since the dictation began, and a few allow-listed details. Marks come from every thread of the
// road (shortcut, recorder, pages, API handlers, delivery); the operations never fail, never
// touch the disk and hold the one table lock only for their own memory work.
//
// Bounds: 64 traces (a new recording id evicts the trace with the earliest start), 256 marks per
// trace (the earliest goes), 32 details per trace (new keys beyond are dropped).
#include "base/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace latency {

using Instant = std::chrono::steady_clock::time_point;

// The two clocks a trace reads: the monotonic one for marks, the system one for the page time
// stamps it converts. Tests move both by hand.
class TraceClock {
public:
    virtual ~TraceClock() = default;
    virtual Instant now() const = 0;
    // Milliseconds since the Unix epoch, with fractions; none while the clock lies before it.
    virtual std::optional<double> unix_now_ms() const = 0;
};

std::shared_ptr<const TraceClock> system_trace_clock();

class ManualTraceClock final : public TraceClock {
public:
    Instant now() const override;
    std::optional<double> unix_now_ms() const override;
    // Moves both clocks.
    void advance(std::chrono::steady_clock::duration by);
    void set_unix_ms(std::optional<double> unix_ms);

private:
    mutable std::mutex mutex_;
    Instant now_ = Instant{} + std::chrono::hours(1);
    std::optional<double> unix_ms_ = 1'700'000'000'000.0;
};

using DetailValue = std::variant<std::uint64_t, bool, std::string>;

struct LatencyEvent {
    std::string_view stage;  // one of the program's fixed texts, never copied
    std::uint64_t elapsed_ms = 0;
};

struct LatencyTrace {
    std::optional<std::uint64_t> stop_elapsed_ms;  // of the first plain "stop_accepted" mark
    std::deque<LatencyEvent> events;               // ascending elapsed_ms; equal ones in making order
    Instant started;
    std::map<std::string_view, DetailValue> details;  // keys are the allow-list's texts
};

inline constexpr std::size_t max_traces = 64;
inline constexpr std::size_t max_events = 256;
inline constexpr std::size_t max_details = 32;

// Whether `key` may hold `value`; the allow-list of details with their kinds and texts.
bool detail_allowed(std::string_view key, const DetailValue& value);
bool is_counter(std::string_view key);

// One table of traces. The process has one (trace_table); tests make their own with a manual clock.
// Stage names passed in must be texts of static storage (literals or constants): they are kept
// by reference.
class TraceTable {
public:
    explicit TraceTable(std::shared_ptr<const TraceClock> clock = system_trace_clock());
    TraceTable(const TraceTable&) = delete;
    TraceTable& operator=(const TraceTable&) = delete;

    // A mark at the current instant; the first "stop_accepted" also sets stop_elapsed_ms.
    void mark(const base::Uuid& recording_id, std::string_view stage);
    // A mark at `at`, inserted after every mark that is not later (0 when before the start).
    void mark_at(const base::Uuid& recording_id, std::string_view stage, Instant at);
    // Moves the start back to `at` while the trace has no marks, then mark_at.
    void mark_start_at(const base::Uuid& recording_id, std::string_view stage, Instant at);
    // A page's time stamp (ms since the Unix epoch) at most 60 s old and 1 s ahead, placed on the
    // monotonic clock; anything else is ignored.
    void mark_at_unix_ms(const base::Uuid& recording_id, std::string_view stage, double unix_ms);

    // Details off the allow-list, of the wrong kind or with a text not listed are dropped before
    // the lock is taken.
    void record_detail(const base::Uuid& recording_id, std::string_view key, DetailValue value);
    void record_text_detail(const base::Uuid& recording_id, std::string_view key, std::string_view text);
    void record_number_detail(const base::Uuid& recording_id, std::string_view key, std::uint64_t value);
    void record_flag_detail(const base::Uuid& recording_id, std::string_view key, bool value);
    // Adds one to a counter detail (saturating); other keys are dropped.
    void count_detail(const base::Uuid& recording_id, std::string_view key);

    // Keeps the capture-phase marks and the "mode" detail of an existing trace; creates none.
    void retain_capture_stages(const base::Uuid& recording_id);
    // The delivery summary object, or null without a trace. Creates none.
    nlohmann::json delivery_summary(const base::Uuid& recording_id) const;

    // Runs `read` on the trace under the table's lock; false (and `read` not called) without one.
    // `read` must not call back into the table.
    bool read(const base::Uuid& recording_id, const std::function<void(const LatencyTrace&)>& read) const;
    std::size_t size() const;

private:
    template <class Work>
    void write(const base::Uuid& recording_id, Instant now, Work&& work);
    void insert_event(LatencyTrace& trace, std::string_view stage, Instant at);

    std::shared_ptr<const TraceClock> clock_;
    mutable std::mutex mutex_;
    std::unordered_map<base::Uuid, LatencyTrace> traces_;
    mutable bool unusable_ = false;  // an operation failed half-way under the lock
};

// The process-wide table, created on first use.
TraceTable& trace_table();

// The operations on the process-wide table.
void mark(const base::Uuid& recording_id, std::string_view stage);
void mark_at(const base::Uuid& recording_id, std::string_view stage, Instant at);
void mark_start_at(const base::Uuid& recording_id, std::string_view stage, Instant at);
void mark_at_unix_ms(const base::Uuid& recording_id, std::string_view stage, double unix_ms);
void record_detail(const base::Uuid& recording_id, std::string_view key, DetailValue value);
void record_text_detail(const base::Uuid& recording_id, std::string_view key, std::string_view text);
void record_number_detail(const base::Uuid& recording_id, std::string_view key, std::uint64_t value);
void record_flag_detail(const base::Uuid& recording_id, std::string_view key, bool value);
void count_detail(const base::Uuid& recording_id, std::string_view key);
void retain_capture_stages(const base::Uuid& recording_id);
nlohmann::json delivery_summary(const base::Uuid& recording_id);

}  // namespace latency
