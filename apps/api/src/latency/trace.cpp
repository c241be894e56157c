#include "latency/trace.h"

#include "local_stt/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

namespace latency {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

class SystemTraceClock final : public TraceClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::optional<double> unix_now_ms() const override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
        return std::chrono::duration<double, std::milli>(since).count();
    }
};

std::uint64_t elapsed_ms(Instant started, Instant at) {
    if (at <= started) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(at - started).count());
}

enum class DetailKind : std::uint8_t { text, integer, flag };

struct AllowedDetail {
    std::string_view key;
    DetailKind kind;
    std::span<const std::string_view> texts;  // the accepted values of a text detail
};

constexpr std::string_view mode_texts[] = {"regular", "super", "command"};
constexpr std::string_view backend_texts[] = {"cpu", "cuda", "metal", "vulkan"};
constexpr std::string_view microphone_texts[] = {"built_in_for_bluetooth"};
constexpr std::string_view cloud_upload_texts[] = {"prepared_16k_mono", "original"};
constexpr std::string_view preview_retention_texts[] = {"quiet_tail", "window_changed", "final_window_matches",
                                                        "tail_not_proven_quiet"};
constexpr std::string_view draft_miss_texts[] = {"disabled", "interrupted", "no_candidate", "input_changed",
                                                 "settings_changed"};
constexpr std::string_view draft_failed_texts[] = {"chosen_model"};
constexpr std::string_view draft_skipped_texts[] = {"rarely_reused"};
constexpr std::string_view draft_match_texts[] = {"exact", "sentence_ending"};
constexpr std::string_view panel_via_texts[] = {"event", "sync"};

constexpr AllowedDetail allowed_details[] = {
    {"mode", DetailKind::text, mode_texts},
    // Only a built-in local model is named; any other model text is not recorded.
    {"model", DetailKind::text, local_stt::builtin_model_ids},
    {"backend", DetailKind::text, backend_texts},
    {"microphone", DetailKind::text, microphone_texts},
    {"cloud_upload", DetailKind::text, cloud_upload_texts},
    {"preview_retention", DetailKind::text, preview_retention_texts},
    {"mode_draft_miss", DetailKind::text, draft_miss_texts},
    {"mode_draft_failed", DetailKind::text, draft_failed_texts},
    {"mode_draft_skipped", DetailKind::text, draft_skipped_texts},
    {"mode_draft_reuse_match", DetailKind::text, draft_match_texts},
    {"panel_opening_via", DetailKind::text, panel_via_texts},
    {"panel_listening_via", DetailKind::text, panel_via_texts},
    {"no_timestamps", DetailKind::flag, {}},
    {"audio_ctx", DetailKind::integer, {}},
    {"final_window_ms", DetailKind::integer, {}},
    {"prepared_bytes", DetailKind::integer, {}},
    {"committed_bytes_at_final", DetailKind::integer, {}},
    {"preview_tail_ms_at_stop", DetailKind::integer, {}},
    {"silence_input_bytes", DetailKind::integer, {}},
    {"silence_output_bytes", DetailKind::integer, {}},
    {"silence_input_ms", DetailKind::integer, {}},
    {"silence_output_ms", DetailKind::integer, {}},
    {"silence_removed_ms", DetailKind::integer, {}},
    {"silence_prepare_ms", DetailKind::integer, {}},
    {"cloud_upload_bytes", DetailKind::integer, {}},
    {"mode_draft_age_ms", DetailKind::integer, {}},
    {"mode_draft_input_bytes", DetailKind::integer, {}},
    {"mode_final_input_bytes", DetailKind::integer, {}},
    {"mode_draft_shared_prefix_bytes", DetailKind::integer, {}},
};

constexpr std::string_view counters[] = {
    "final_inference_calls",      "preview_inference_calls",  "recognition_loop_detected",
    "recognition_loop_retried",   "recognition_loop_collapsed", "recognition_cache_hits",
    "mode_draft_requests",        "mode_release_draft_requests",
};

constexpr std::string_view capture_stages[] = {
    "shortcut_pressed",       "start_requested",          "capture_requested", "capture_started",
    "first_audio",            "first_audio_saved",        "stop_accepted",     "audio_durable",
    "audio_import_requested",
    "audio_import_lock_acquired", "audio_imported",       "import_budget_requested", "import_budget_acquired",
};

constexpr std::string_view summary_scope = "monotonic native stages; paste_sent is not target acknowledgment";

const AllowedDetail* find_detail(std::string_view key) {
    for (const auto& detail : allowed_details)
        if (detail.key == key) return &detail;
    return nullptr;
}

// The allow-list's own text for a counter key, so the stored key never points at the caller's.
std::optional<std::string_view> counter_key(std::string_view key) {
    for (const auto counter : counters)
        if (counter == key) return counter;
    return std::nullopt;
}

bool value_fits(const AllowedDetail& detail, const DetailValue& value) {
    switch (detail.kind) {
        case DetailKind::integer: return std::holds_alternative<std::uint64_t>(value);
        case DetailKind::flag: return std::holds_alternative<bool>(value);
        case DetailKind::text: {
            const auto* text = std::get_if<std::string>(&value);
            return text && std::find(detail.texts.begin(), detail.texts.end(), *text) != detail.texts.end();
        }
    }
    return false;
}

bool is_capture_stage(std::string_view stage) {
    return std::find(std::begin(capture_stages), std::end(capture_stages), stage) != std::end(capture_stages);
}

// A new key is taken only while there is room; an existing key is always replaced.
void store_detail(LatencyTrace& trace, std::string_view key, DetailValue value) {
    if (auto found = trace.details.find(key); found != trace.details.end()) {
        found->second = std::move(value);
        return;
    }
    if (trace.details.size() < max_details) trace.details.emplace(key, std::move(value));
}

}  // namespace

std::shared_ptr<const TraceClock> system_trace_clock() {
    static const auto clock = std::make_shared<const SystemTraceClock>();
    return clock;
}

Instant ManualTraceClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::optional<double> ManualTraceClock::unix_now_ms() const {
    std::lock_guard lock(mutex_);
    return unix_ms_;
}

void ManualTraceClock::advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    if (unix_ms_) *unix_ms_ += std::chrono::duration<double, std::milli>(by).count();
}

void ManualTraceClock::set_unix_ms(std::optional<double> unix_ms) {
    std::lock_guard lock(mutex_);
    unix_ms_ = unix_ms;
}

bool detail_allowed(std::string_view key, const DetailValue& value) {
    const AllowedDetail* detail = find_detail(key);
    return detail && value_fits(*detail, value);
}

bool is_counter(std::string_view key) { return counter_key(key).has_value(); }

TraceTable::TraceTable(std::shared_ptr<const TraceClock> clock) : clock_(std::move(clock)) {}

// Finds or creates the trace (evicting the earliest-started one from a full table) and runs
// `work` on it under the lock. A failure half-way leaves the table unusable for good.
template <class Work>
void TraceTable::write(const base::Uuid& recording_id, Instant now, Work&& work) {
    std::lock_guard lock(mutex_);
    if (unusable_) return;
    try {
        auto found = traces_.find(recording_id);
        if (found == traces_.end()) {
            if (traces_.size() >= max_traces) {
                auto oldest = traces_.begin();
                for (auto it = traces_.begin(); it != traces_.end(); ++it)
                    if (it->second.started < oldest->second.started) oldest = it;
                traces_.erase(oldest);
            }
            LatencyTrace fresh;
            fresh.started = now;
            found = traces_.emplace(recording_id, std::move(fresh)).first;
        }
        work(found->second);
    } catch (...) {
        unusable_ = true;
    }
}

void TraceTable::insert_event(LatencyTrace& trace, std::string_view stage, Instant at) {
    const std::uint64_t elapsed = elapsed_ms(trace.started, at);
    if (trace.events.size() >= max_events) trace.events.pop_front();
    auto place = std::upper_bound(trace.events.begin(), trace.events.end(), elapsed,
                                  [](std::uint64_t value, const LatencyEvent& event) { return value < event.elapsed_ms; });
    trace.events.insert(place, LatencyEvent{stage, elapsed});
}

void TraceTable::mark(const base::Uuid& recording_id, std::string_view stage) {
    const Instant now = clock_->now();
    write(recording_id, now, [&](LatencyTrace& trace) {
        const std::uint64_t elapsed = elapsed_ms(trace.started, now);
        if (stage == "stop_accepted" && !trace.stop_elapsed_ms) trace.stop_elapsed_ms = elapsed;
        if (trace.events.size() >= max_events) trace.events.pop_front();
        // A mark made now is never earlier than the ones before it, except after mark_at with a
        // later instant; keep the list ordered either way.
        if (trace.events.empty() || trace.events.back().elapsed_ms <= elapsed)
            trace.events.push_back(LatencyEvent{stage, elapsed});
        else
            insert_event(trace, stage, now);
    });
}

void TraceTable::mark_at(const base::Uuid& recording_id, std::string_view stage, Instant at) {
    write(recording_id, clock_->now(), [&](LatencyTrace& trace) { insert_event(trace, stage, at); });
}

void TraceTable::mark_start_at(const base::Uuid& recording_id, std::string_view stage, Instant at) {
    write(recording_id, clock_->now(), [&](LatencyTrace& trace) {
        if (trace.events.empty()) trace.started = std::min(trace.started, at);
    });
    mark_at(recording_id, stage, at);
}

void TraceTable::mark_at_unix_ms(const base::Uuid& recording_id, std::string_view stage, double unix_ms) {
    const auto now_unix = clock_->unix_now_ms();
    if (!now_unix) return;
    const double age = *now_unix - unix_ms;
    if (!(age >= -1000.0 && age <= 60'000.0)) return;  // also refuses a NaN
    const Instant now = clock_->now();
    const auto back = duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(std::max(age, 0.0)));
    if (now.time_since_epoch() < back) return;
    mark_at(recording_id, stage, now - back);
}

void TraceTable::record_detail(const base::Uuid& recording_id, std::string_view key, DetailValue value) {
    const AllowedDetail* detail = find_detail(key);
    if (!detail || !value_fits(*detail, value)) return;
    write(recording_id, clock_->now(),
          [&](LatencyTrace& trace) { store_detail(trace, detail->key, std::move(value)); });
}

void TraceTable::record_text_detail(const base::Uuid& recording_id, std::string_view key, std::string_view text) {
    // Checked before the text is copied: a rejected text costs no allocation.
    const AllowedDetail* detail = find_detail(key);
    if (!detail || detail->kind != DetailKind::text ||
        std::find(detail->texts.begin(), detail->texts.end(), text) == detail->texts.end())
        return;
    record_detail(recording_id, key, DetailValue(std::string(text)));
}

void TraceTable::record_number_detail(const base::Uuid& recording_id, std::string_view key, std::uint64_t value) {
    record_detail(recording_id, key, DetailValue(value));
}

void TraceTable::record_flag_detail(const base::Uuid& recording_id, std::string_view key, bool value) {
    record_detail(recording_id, key, DetailValue(value));
}

void TraceTable::count_detail(const base::Uuid& recording_id, std::string_view key) {
    const auto counter = counter_key(key);
    if (!counter) return;
    write(recording_id, clock_->now(), [&](LatencyTrace& trace) {
        std::uint64_t next = 1;
        if (auto found = trace.details.find(*counter); found != trace.details.end())
            if (const auto* count = std::get_if<std::uint64_t>(&found->second))
                next = *count == std::numeric_limits<std::uint64_t>::max() ? *count : *count + 1;
        store_detail(trace, *counter, DetailValue(next));
    });
}

void TraceTable::retain_capture_stages(const base::Uuid& recording_id) {
    std::lock_guard lock(mutex_);
    if (unusable_) return;
    auto found = traces_.find(recording_id);
    if (found == traces_.end()) return;
    LatencyTrace& trace = found->second;
    std::erase_if(trace.events, [](const LatencyEvent& event) { return !is_capture_stage(event.stage); });
    std::erase_if(trace.details, [](const auto& detail) { return detail.first != "mode"; });
}

nlohmann::json TraceTable::delivery_summary(const base::Uuid& recording_id) const {
    std::lock_guard lock(mutex_);
    if (unusable_) return nullptr;
    auto found = traces_.find(recording_id);
    if (found == traces_.end()) return nullptr;
    try {
        const LatencyTrace& trace = found->second;
        nlohmann::json details = nlohmann::json::object();
        for (const auto& [key, value] : trace.details)
            std::visit([&details, key = std::string(key)](const auto& v) { details[key] = v; }, value);
        nlohmann::json events = nlohmann::json::array();
        for (const auto& event : trace.events)
            events.push_back({{"elapsed_ms", event.elapsed_ms}, {"stage", std::string(event.stage)}});
        nlohmann::json summary = nlohmann::json::object();
        summary["details"] = std::move(details);
        summary["events"] = std::move(events);
        summary["recording_id"] = recording_id.to_string();
        summary["scope"] = std::string(summary_scope);
        summary["stop_elapsed_ms"] = trace.stop_elapsed_ms ? nlohmann::json(*trace.stop_elapsed_ms) : nlohmann::json();
        return summary;
    } catch (...) {
        unusable_ = true;
        return nullptr;
    }
}

bool TraceTable::read(const base::Uuid& recording_id, const std::function<void(const LatencyTrace&)>& read) const {
    std::lock_guard lock(mutex_);
    if (unusable_) return false;
    auto found = traces_.find(recording_id);
    if (found == traces_.end()) return false;
    try {
        read(found->second);
    } catch (...) {
        unusable_ = true;
        return false;
    }
    return true;
}

std::size_t TraceTable::size() const {
    std::lock_guard lock(mutex_);
    return traces_.size();
}

TraceTable& trace_table() {
    static TraceTable table;
    return table;
}

void mark(const base::Uuid& recording_id, std::string_view stage) { trace_table().mark(recording_id, stage); }
void mark_at(const base::Uuid& recording_id, std::string_view stage, Instant at) {
    trace_table().mark_at(recording_id, stage, at);
}
void mark_start_at(const base::Uuid& recording_id, std::string_view stage, Instant at) {
    trace_table().mark_start_at(recording_id, stage, at);
}
void mark_at_unix_ms(const base::Uuid& recording_id, std::string_view stage, double unix_ms) {
    trace_table().mark_at_unix_ms(recording_id, stage, unix_ms);
}
void record_detail(const base::Uuid& recording_id, std::string_view key, DetailValue value) {
    trace_table().record_detail(recording_id, key, std::move(value));
}
void record_text_detail(const base::Uuid& recording_id, std::string_view key, std::string_view text) {
    trace_table().record_text_detail(recording_id, key, text);
}
void record_number_detail(const base::Uuid& recording_id, std::string_view key, std::uint64_t value) {
    trace_table().record_number_detail(recording_id, key, value);
}
void record_flag_detail(const base::Uuid& recording_id, std::string_view key, bool value) {
    trace_table().record_flag_detail(recording_id, key, value);
}
void count_detail(const base::Uuid& recording_id, std::string_view key) { trace_table().count_detail(recording_id, key); }
void retain_capture_stages(const base::Uuid& recording_id) { trace_table().retain_capture_stages(recording_id); }
nlohmann::json delivery_summary(const base::Uuid& recording_id) { return trace_table().delivery_summary(recording_id); }

}  // namespace latency
