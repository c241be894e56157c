#include "latency/active.h"

#include "base/digest.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace latency {
namespace {

using std::filesystem::path;

// Component-wise equality: two spellings of one file are the same latency file.
path normal(const path& p) {
    path out;
    for (const auto& part : p)
        if (!part.empty() && part != ".") out /= part;
    return out;
}

const LatencyEvent* first_named(const LatencyTrace& trace, std::string_view stage) {
    for (const auto& event : trace.events)
        if (event.stage == stage) return &event;
    return nullptr;
}

// "from -> to": the first `from`, then the first `to` not earlier than it; nothing when either is
// missing or the span exceeds 7 days. Later `to` marks are not tried.
std::optional<std::uint64_t> span(const LatencyTrace& trace, std::string_view from, std::string_view to) {
    const LatencyEvent* start = first_named(trace, from);
    if (!start) return std::nullopt;
    for (const auto& event : trace.events) {
        if (event.stage != to || event.elapsed_ms < start->elapsed_ms) continue;
        const std::uint64_t duration = event.elapsed_ms - start->elapsed_ms;
        if (duration > max_stage_ms) return std::nullopt;
        return duration;
    }
    return std::nullopt;
}

// The sum of the completed final inference runs; nothing when a run is left open, a run ends
// before it began, or the sum exceeds 7 days.
std::optional<std::uint64_t> inference_sum(const LatencyTrace& trace) {
    std::optional<std::uint64_t> open;
    std::uint64_t sum = 0;
    bool completed = false;
    for (const auto& event : trace.events) {
        if (event.stage == "final_inference_start") {
            open = event.elapsed_ms;
        } else if (event.stage == "final_inference_done" && open) {
            if (event.elapsed_ms < *open) return std::nullopt;
            const std::uint64_t run = event.elapsed_ms - *open;
            if (sum > std::numeric_limits<std::uint64_t>::max() - run) return std::nullopt;
            sum += run;
            open.reset();
            completed = true;
        }
    }
    if (!completed || open || sum > max_stage_ms) return std::nullopt;
    return sum;
}

std::optional<ModeKind> mode_of_text(std::string_view text) {
    if (text == "regular") return ModeKind::regular;
    if (text == "super") return ModeKind::super;
    if (text == "command") return ModeKind::command;
    return std::nullopt;
}

}  // namespace

StageDurations stage_durations(const LatencyTrace& trace, ProviderId provider, AttemptOutcome outcome) {
    StageDurations stages;
    auto set = [&stages](Stage stage, std::optional<std::uint64_t> duration) {
        if (duration) stages[stage] = *duration;
    };
    auto readiness = span(trace, "capture_requested", "first_audio");
    if (!readiness) readiness = span(trace, "start_requested", "first_audio");
    if (!readiness) readiness = span(trace, "shortcut_pressed", "first_audio");
    set(Stage::capture_readiness, readiness);
    set(Stage::capture_handoff, span(trace, "audio_durable", "audio_import_requested"));
    set(Stage::native_import, span(trace, "audio_import_requested", "audio_imported"));
    set(Stage::import_maintenance_wait, span(trace, "audio_import_requested", "audio_import_lock_acquired"));
    set(Stage::import_budget_wait, span(trace, "import_budget_requested", "import_budget_acquired"));
    set(Stage::queue, span(trace, "job_durable", "recognition_started"));

    auto preparation = span(trace, "preparation_started", "preparation_finished");
    if (!preparation) {
        if (auto found = trace.details.find("silence_prepare_ms"); found != trace.details.end())
            if (const auto* ms = std::get_if<std::uint64_t>(&found->second); ms && *ms <= max_stage_ms)
                preparation = *ms;
    }
    set(Stage::preparation, preparation);

    if (provider == ProviderId::local) set(Stage::asr, inference_sum(trace));
    set(Stage::cloud_request, span(trace, "cloud_request_started", "cloud_request_finished"));
    if (outcome == AttemptOutcome::succeeded) set(Stage::raw_availability, span(trace, "stop_accepted", "raw_result_durable"));
    set(Stage::insertion, span(trace, "delivery_started", "paste_sent"));
    set(Stage::stop_to_insertion, span(trace, "stop_accepted", "paste_sent"));
    return stages;
}

void ActiveRecords::start_record(const JobFacts& job, const path& latency_file) {
    traces_.retain_capture_stages(job.recording_id);

    std::optional<ModeKind> mode;
    traces_.read(job.recording_id, [&mode](const LatencyTrace& trace) {
        if (auto found = trace.details.find("mode"); found != trace.details.end())
            if (const auto* text = std::get_if<std::string>(&found->second)) mode = mode_of_text(*text);
    });
    if (!mode) {
        // A record stored for this job before a restart still knows its mode.
        const auto stored = load(latency_file);
        auto last = std::find_if(stored.rbegin(), stored.rend(),
                                 [&](const Record& record) { return record.attempt_id == job.attempt_id; });
        mode = last != stored.rend() ? last->mode : ModeKind::regular;
    }

    Record record;
    record.recording_id = job.recording_id;
    record.attempt_id = job.attempt_id;
    record.retry_of = job.retry_of;
    record.provider_attempt = 0;
    record.platform = Platform::linux_os;
    record.provider = job.provider;
    record.model_sha256 = base::sha256_bytes(job.model);
    record.mode = *mode;
    record.warm = WarmState::unknown;
    record.measurement = Measurement::unclassified;
    record.outcome = AttemptOutcome::pending;

    std::lock_guard lock(mutex_);
    if (unusable_) return;
    try {
        if (entries_.size() >= max_active_records && !entries_.contains(job.recording_id))
            entries_.erase(entries_.begin());
        entries_.insert_or_assign(job.recording_id, Entry{latency_file, std::move(record)});
    } catch (...) {
        unusable_ = true;
    }
}

void ActiveRecords::ensure_record(const JobFacts& job, const path& latency_file) {
    {
        std::lock_guard lock(mutex_);
        if (!unusable_) {
            auto found = entries_.find(job.recording_id);
            if (found != entries_.end() && found->second.record.attempt_id == job.attempt_id) return;
        }
    }
    start_record(job, latency_file);
}

void ActiveRecords::start_provider_attempt(const JobFacts& job, std::uint64_t attempt) {
    std::lock_guard lock(mutex_);
    if (unusable_) return;
    auto found = entries_.find(job.recording_id);
    if (found == entries_.end()) return;
    found->second.record.provider_attempt = attempt;
    found->second.record.warm = WarmState::unknown;
    found->second.record.outcome = AttemptOutcome::pending;
}

void ActiveRecords::set_warm_state(const base::Uuid& recording_id, WarmState warm) {
    std::lock_guard lock(mutex_);
    if (unusable_) return;
    if (auto found = entries_.find(recording_id); found != entries_.end()) found->second.record.warm = warm;
}

void ActiveRecords::job_stored(const JobFacts& job, const path& latency_file) {
    ensure_record(job, latency_file);
    {
        std::lock_guard lock(mutex_);
        if (!unusable_)
            if (auto found = entries_.find(job.recording_id); found != entries_.end())
                found->second.record.outcome =
                    job.phase == JobPhase::succeeded ? AttemptOutcome::succeeded : AttemptOutcome::failed;
    }
    finish_record(job.recording_id);
    if (job.phase == JobPhase::queued) {
        // The next provider attempt measures its queue time from now.
        traces_.retain_capture_stages(job.recording_id);
        traces_.mark(job.recording_id, "job_durable");
    }
}

void ActiveRecords::finish_record(const base::Uuid& recording_id) {
    Entry copy;
    {
        std::lock_guard lock(mutex_);
        if (unusable_) return;
        auto found = entries_.find(recording_id);
        if (found == entries_.end()) return;
        try {
            copy = found->second;
        } catch (...) {
            unusable_ = true;
            return;
        }
    }
    // Durations come from the trace alone, outside every other lock.
    traces_.read(recording_id, [&copy](const LatencyTrace& trace) {
        copy.record.stages_ms = stage_durations(trace, copy.record.provider, copy.record.outcome);
    });

    lock_.run([&] {
        {
            // The entry may have been replaced meanwhile by another job of the recording.
            std::lock_guard lock(mutex_);
            if (unusable_) return;
            auto found = entries_.find(recording_id);
            if (found == entries_.end() || found->second.record.attempt_id != copy.record.attempt_id ||
                normal(found->second.file) != normal(copy.file))
                return;
        }
        auto records = load_for_update(copy.file);
        Record& fresh = copy.record;
        auto same_attempt = [&fresh](const Record& record) {
            return record.attempt_id == fresh.attempt_id && record.provider_attempt == fresh.provider_attempt;
        };
        if (auto stored = std::find_if(records.begin(), records.end(), same_attempt); stored != records.end()) {
            fresh.mode = stored->mode;
            for (const auto& [stage, duration] : stored->stages_ms) fresh.stages_ms.try_emplace(stage, duration);
            // A stage with its own outcome (the mode pass) keeps its stored duration.
            for (const auto& [stage, outcome] : stored->stage_outcomes) {
                fresh.stage_outcomes[stage] = outcome;
                if (auto duration = stored->stages_ms.find(stage); duration != stored->stages_ms.end())
                    fresh.stages_ms[stage] = duration->second;
            }
        }
        std::erase_if(records, same_attempt);
        records.push_back(std::move(fresh));
        if (records.size() > max_records)
            records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - max_records));
        (void)save(copy.file, records);
    });
}

void ActiveRecords::remove_recordings(const path& latency_file, const std::vector<base::Uuid>& recording_ids) {
    auto listed = [&recording_ids](const base::Uuid& id) {
        return recording_ids.empty() || std::find(recording_ids.begin(), recording_ids.end(), id) != recording_ids.end();
    };
    lock_.run([&] {
        // Deleting history must not keep an unreadable copy aside: the save below replaces it.
        auto records = load(latency_file);
        std::erase_if(records, [&](const Record& record) { return listed(record.recording_id); });
        {
            std::lock_guard lock(mutex_);
            if (!unusable_) {
                const path file = normal(latency_file);
                std::erase_if(entries_, [&](const auto& entry) {
                    return listed(entry.first) && normal(entry.second.file) == file;
                });
            }
        }
        (void)save(latency_file, records);
    });
}

std::optional<Record> ActiveRecords::active(const base::Uuid& recording_id) const {
    std::lock_guard lock(mutex_);
    if (unusable_) return std::nullopt;
    auto found = entries_.find(recording_id);
    if (found == entries_.end()) return std::nullopt;
    return found->second.record;
}

std::size_t ActiveRecords::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ActiveRecords& active_records() {
    static ActiveRecords records(trace_table(), file_lock());
    return records;
}

void start_record(const JobFacts& job, const path& latency_file) { active_records().start_record(job, latency_file); }
void ensure_record(const JobFacts& job, const path& latency_file) { active_records().ensure_record(job, latency_file); }
void start_provider_attempt(const JobFacts& job, std::uint64_t attempt) {
    active_records().start_provider_attempt(job, attempt);
}
void set_warm_state(const base::Uuid& recording_id, WarmState warm) { active_records().set_warm_state(recording_id, warm); }
void job_stored(const JobFacts& job, const path& latency_file) { active_records().job_stored(job, latency_file); }
void finish_record(const base::Uuid& recording_id) { active_records().finish_record(recording_id); }
void remove_recordings(const path& latency_file, const std::vector<base::Uuid>& recording_ids) {
    active_records().remove_recordings(latency_file, recording_ids);
}

}  // namespace latency
