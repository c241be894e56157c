#include "cleanup/modes/captured.h"

#include "base/digest.h"
#include "base/time.h"
#include "cleanup/modes/draft_runs.h"
#include "cleanup/modes/store.h"
#include "jobs/disk.h"
#include "json_records/records.h"
#include "latency/trace.h"
#include "limits/storage.h"
#include "platform/files.h"
#include "recordings/disk.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

#include <cerrno>
#include <utility>

namespace cleanup::modes::captured {

// ---- sealing ------------------------------------------------------------------------------------

api::Result<std::string> request_digest(const ProcessRequest& request) {
    return base::sha256_bytes(json_records::to_compact(request));
}

api::Result<void> seal_request(ProcessingAttempt& attempt) {
    if (std::holds_alternative<AttemptPending>(attempt.state)) return {};
    return seal_request_in_any_state(attempt);
}

api::Result<void> seal_request_in_any_state(ProcessingAttempt& attempt) {
    if (!attempt.request_digest) {
        auto digest = request_digest(attempt.request);
        if (!digest) return base::fail(std::move(digest.error()));
        attempt.request_digest = std::move(*digest);
    }
    attempt.request.context = ContextSnapshot{};
    return {};
}

namespace {

std::string_view reason_sentence(std::optional<api::ErrorCode> reason) {
    using api::ErrorCode;
    if (!reason) return "The polishing model could not answer";
    switch (*reason) {
    case ErrorCode::authentication_failed: return "The polishing provider rejected your key";
    case ErrorCode::rate_limited: return "The polishing model hit its rate limit";
    case ErrorCode::provider_timeout: return "The polishing model took too long";
    case ErrorCode::invalid_provider_response: return "Velloran Sorvane's check refused the model's answer";
    case ErrorCode::interrupted: return "Polishing was interrupted";
    default: return "The polishing model could not answer";
    }
}

}  // namespace

std::optional<std::string> polish_failure_message(const Diagnostics& diagnostics) {
    if (diagnostics.original_used) {
        std::string text(reason_sentence(diagnostics.original_reason));
        text += ", so your original was used.";
        return text;
    }
    const auto n = diagnostics.original_sentences;
    if (n == 0) return std::nullopt;
    if (n == 1) return std::string("Polished, except 1 sentence Velloran Sorvane's check refused; it stays as you said it.");
    return "Polished, except " + std::to_string(n) +
           " sentences Velloran Sorvane's check refused; they stay as you said them.";
}

// ---- snapshots ----------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
namespace disk = recordings::disk;
namespace files = platform::files;
using api::ApiError;
using api::ErrorCode;

ApiError invalid(std::string_view message) { return ApiError::make(ErrorCode::invalid_request, std::string(message), false); }

// The kind's word, as the mode records write it.
std::string_view kind_text(ModeKind kind) {
    return json_records::enum_words<ModeKind>.list[static_cast<std::size_t>(kind)];
}

// What one look at a small file found.
struct Probe {
    enum Kind { absent, bytes, not_a_file, probe_failed, read_failed } kind = absent;
    std::string content;
    std::error_code error;
};

// Blocking: the file's bytes, or why there are none. A link is not followed.
Probe probe_file(const fs::path& path) {
    Probe probe;
    auto status = files::lstat(path);
    if (!status) {
        const bool missing = status.error() == std::errc::no_such_file_or_directory || status.error() == std::errc::not_a_directory;
        probe.kind = missing ? Probe::absent : Probe::probe_failed;
        probe.error = status.error();
        return probe;
    }
    if (status->type != files::FileType::regular) {
        probe.kind = Probe::not_a_file;
        return probe;
    }
    auto bytes = files::read_file(path);
    if (!bytes) {
        // Gone between the two looks: a read of a missing file is the storage failure.
        probe.kind = Probe::read_failed;
        probe.error = bytes.error();
        return probe;
    }
    probe.kind = Probe::bytes;
    probe.content = std::move(*bytes);
    return probe;
}

rt::Task<Probe> probe(fs::path path) {
    auto look = [path = std::move(path)] { return probe_file(path); };
    try {
        co_return co_await rt::blocking(std::move(look));
    } catch (...) {
        Probe failed;
        failed.kind = Probe::probe_failed;
        co_return failed;
    }
}

rt::Task<void> set_aside(const store::ModeStore& store, fs::path file, std::string_view what) {
    auto move = [file] { return disk::set_aside_corrupt(file); };
    auto moved = co_await rt::blocking_io(std::move(move));
    std::string message(what);
    if (!moved) message += " (could not be moved aside)";
    if (store.log) store.log(jobs::LogLevel::warning, log_target, message);
}

// With the mode lock held.
rt::Task<api::Result<std::optional<CapturedMode>>> read_snapshot_locked(store::ModeStore& store, const base::Uuid& id) {
    const fs::path path = snapshot_path(store, id);
    Probe found = co_await probe(path);
    switch (found.kind) {
    case Probe::absent: co_return std::optional<CapturedMode>{};
    case Probe::probe_failed: co_return base::fail(snapshot_storage_error(found.error));
    case Probe::read_failed: co_return base::fail(disk::storage_failed(found.error));
    case Probe::not_a_file: break;
    case Probe::bytes:
        if (auto read = json_records::read_bytes<CapturedMode>(found.content)) co_return std::optional<CapturedMode>(std::move(*read));
        break;
    }
    // One bad snapshot must not fail every capture, delivery and route of its recording for good.
    co_await set_aside(store, path, corrupt_snapshot_message);
    co_return std::optional<CapturedMode>{};
}

rt::Task<api::Result<limits::storage::StorageReservation>> reserve_for(store::ModeStore& store, const fs::path& path,
                                                                        const CapturedMode& snapshot) {
    if (!store.ledger) co_return limits::storage::StorageReservation{};
    const std::string encoded = json_records::to_compact(snapshot);
    co_return co_await limits::storage::reserve(store.ledger, store.root, path, encoded.size() + snapshot_reservation_slack);
}

rt::Task<bool> fired(rt::Task<void> notified) {
    co_await std::move(notified);
    co_return true;
}

// Until `notified` fires or `due` passes; a notification ready with the deadline counts.
rt::Task<void> wake_or_deadline(store::ModeStore& store, rt::Task<void> notified, rt::TimePoint due) {
    rt::Event wake;
    auto signal = co_await rt::start_child(fired(std::move(notified)), wake);
    auto timer = co_await rt::start_child(rt::alarm(store.steady, due), wake);
    co_await rt::race(signal, timer, wake, nullptr);
}

const jobs::Succeeded* succeeded(const jobs::Job& job) { return std::get_if<jobs::Succeeded>(&job.status); }

}  // namespace

api::ApiError snapshot_storage_error(std::error_code) {
    return ApiError::make(ErrorCode::storage_failed, std::string(snapshot_storage_message), true);
}

fs::path snapshot_path(const store::ModeStore& store, const base::Uuid& recording_id) {
    return store.root / "captures" / (recording_id.to_string() + ".json");
}

rt::Task<api::Result<std::optional<CapturedMode>>> read_snapshot(store::ModeStore& store, base::Uuid recording_id) {
    auto guard = co_await store.mode_lock.lock();
    co_return co_await read_snapshot_locked(store, recording_id);
}

rt::Task<api::Result<CapturedMode>> attach_mode(store::ModeStore& store, base::Uuid recording_id, ModeProfile profile,
                                                ContextSnapshot context, bool context_pending) {
    auto guard = co_await store.mode_lock.lock();
    CapturedMode fresh;
    fresh.recording_id = recording_id;
    fresh.context_pending = context_pending;
    if (!context_pending) {
        auto allowed = store::apply_context_policy(profile, context);
        if (!allowed) co_return base::fail(std::move(allowed.error()));
        fresh.context = std::move(*allowed);
    }
    fresh.profile = std::move(profile);

    auto stored = co_await read_snapshot_locked(store, recording_id);
    if (!stored) co_return base::fail(std::move(stored.error()));
    if (*stored) {
        if (**stored != fresh) co_return base::fail(invalid(different_snapshot_message));
        latency::record_detail(recording_id, "mode", std::string(kind_text((*stored)->profile.kind)));
        co_return std::move(**stored);
    }

    const fs::path path = snapshot_path(store, recording_id);
    auto reservation = co_await reserve_for(store, path, fresh);
    if (!reservation) co_return base::fail(std::move(reservation.error()));
    if (auto valid = store::validate_profile(fresh.profile, store.neighbours.check_model); !valid)
        co_return base::fail(std::move(valid.error()));
    if (auto made = co_await disk::create_dir_all(path.parent_path()); !made) co_return base::fail(std::move(made.error()));
    if (auto written = co_await disk::write_json_atomic(path, fresh); !written)
        co_return base::fail(std::move(written.error()));

    const ModeProfile& bound = fresh.profile;
    latency::record_detail(recording_id, "mode", std::string(kind_text(bound.kind)));
    if (bound.kind != ModeKind::regular && store.neighbours.prewarm) {
        if (bound.text_model) store.neighbours.prewarm(*bound.text_model);
        if (bound.fallback_model) store.neighbours.prewarm(*bound.fallback_model);
    }
    co_await drafts::register_draft(store, recording_id, bound);
    co_return fresh;
}

rt::Task<api::Result<bool>> complete_context(store::ModeStore& store, base::Uuid recording_id,
                                             std::optional<ContextSnapshot> context) {
    auto guard = co_await store.mode_lock.lock();
    auto stored = co_await read_snapshot_locked(store, recording_id);
    if (!stored) co_return base::fail(std::move(stored.error()));
    if (!*stored) co_return false;
    CapturedMode snapshot = std::move(**stored);
    if (!snapshot.context_pending || snapshot.context_erased) co_return false;

    std::optional<ContextSnapshot> kept;
    if (context) {
        // A refused context is no context: the snapshot ends erased, the refusal unreported.
        if (auto allowed = store::apply_context_policy(snapshot.profile, *context)) kept = std::move(*allowed);
    }
    snapshot.context_pending = false;
    snapshot.context_erased = !kept;
    snapshot.context = kept ? std::move(*kept) : ContextSnapshot{};

    const fs::path path = snapshot_path(store, recording_id);
    auto reservation = co_await reserve_for(store, path, snapshot);
    if (!reservation) co_return base::fail(std::move(reservation.error()));
    if (auto written = co_await disk::write_json_atomic(path, snapshot); !written)
        co_return base::fail(std::move(written.error()));
    store.changed.notify_waiters();
    co_return true;
}

rt::Task<api::Result<std::optional<CapturedMode>>> wait_for_context(store::ModeStore& store, base::Uuid recording_id) {
    const rt::TimePoint due = store.steady->now() + context_wait;
    for (;;) {
        // Registered before the read: a settling between the read and the wait still wakes us.
        rt::Task<void> notified = store.changed.notified();
        auto read = co_await read_snapshot(store, recording_id);
        if (!read) co_return base::fail(std::move(read.error()));
        if (!*read) co_return std::optional<CapturedMode>{};
        CapturedMode snapshot = std::move(**read);
        if (!snapshot.context_pending) co_return snapshot;
        if (snapshot.context_erased) {
            // Nothing settles a file that claims both; it has no context to use.
            snapshot.context_pending = false;
            co_return snapshot;
        }
        if (store.steady->now() >= due) {
            std::optional<ContextSnapshot> nothing;
            auto settled = co_await complete_context(store, recording_id, std::move(nothing));
            if (!settled) co_return base::fail(std::move(settled.error()));
            continue;
        }
        co_await wake_or_deadline(store, std::move(notified), due);
    }
}

rt::Task<api::Result<ProcessingAttempt>> record_without_context(store::ModeStore& store, jobs::Job job,
                                                                CapturedMode snapshot) {
    auto guard = co_await store.mode_lock.lock();
    auto again = co_await store.jobs->load_job(job.id);
    if (!again) co_return base::fail(std::move(again.error()));
    const fs::path path = store.record_path(job.id, job.id);
    Probe found = co_await probe(path);
    if (found.kind == Probe::probe_failed) co_return base::fail(snapshot_storage_error(found.error));
    if (found.kind != Probe::absent) co_return co_await disk::read_json<ProcessingAttempt>(path);

    const auto* done = succeeded(job);
    if (!done) co_return base::fail(invalid(transcription_incomplete_message));
    const std::string& raw_text = done->result.transcript.raw_text;
    auto input_text = store.neighbours.replacement_pass(raw_text, job.request.options.vocabulary);
    if (!input_text) co_return base::fail(std::move(input_text.error()));

    ProcessingAttempt attempt;
    attempt.id = job.id;
    attempt.job_id = job.id;
    attempt.created_at_ms = store.clock ? store.clock() : base::unix_now_ms();
    attempt.request.operation_id = job.id;
    attempt.request.profile_id = snapshot.profile.id;
    attempt.request.profile_revision = snapshot.profile.revision;
    attempt.profile = std::move(snapshot.profile);
    attempt.raw_text = raw_text;
    attempt.input_text = std::move(*input_text);
    attempt.prompt_version = current_prompt_version;
    switch (attempt.profile.kind) {
    case ModeKind::super:
        attempt.diagnostics.original_used = true;
        attempt.diagnostics.original_reason = ErrorCode::interrupted;
        attempt.state = AttemptSucceeded{attempt.input_text};
        break;
    case ModeKind::regular:
        // A Regular mode uses no context: its outcome is the one it always has.
        attempt.state = AttemptSucceeded{attempt.input_text};
        break;
    case ModeKind::command:
        attempt.state = AttemptFailed{invalid(context_unavailable_message)};
        break;
    }
    if (auto sealed = seal_request(attempt); !sealed) co_return base::fail(std::move(sealed.error()));
    if (auto made = co_await disk::create_dir_all(path.parent_path()); !made) co_return base::fail(std::move(made.error()));
    if (auto written = co_await disk::write_json_atomic(path, attempt); !written)
        co_return base::fail(std::move(written.error()));
    store.changed.notify_waiters();
    co_return attempt;
}

rt::Task<api::Result<std::optional<ProcessingAttempt>>> process_with_snapshot(std::shared_ptr<store::ModeStore> handle,
                                                                             base::Uuid job_id) {
    store::ModeStore& store = *handle;
    auto job = co_await store.jobs->load_job(job_id);
    if (!job) co_return base::fail(std::move(job.error()));
    if (!succeeded(*job)) co_return std::optional<ProcessingAttempt>{};

    auto listed = co_await store::read_processing(store, job_id);
    if (!listed) co_return base::fail(std::move(listed.error()));
    for (auto& attempt : *listed)
        if (attempt.id == job_id) co_return std::optional<ProcessingAttempt>(std::move(attempt));

    auto snapshot = co_await wait_for_context(store, job->request.recording_id);
    if (!snapshot) co_return base::fail(std::move(snapshot.error()));
    if (!*snapshot) co_return std::optional<ProcessingAttempt>{};

    auto again = co_await store.jobs->load_job(job_id);
    if (!again) co_return base::fail(std::move(again.error()));
    if (again->recovery && again->recovery->canceled) co_return std::optional<ProcessingAttempt>{};

    if ((*snapshot)->context_erased) {
        auto recorded = co_await record_without_context(store, std::move(*again), std::move(**snapshot));
        if (!recorded) co_return base::fail(std::move(recorded.error()));
        co_return std::optional<ProcessingAttempt>(std::move(*recorded));
    }
    ProcessRequest request;
    request.operation_id = job_id;
    request.profile_id = (*snapshot)->profile.id;
    request.profile_revision = (*snapshot)->profile.revision;
    request.context = std::move((*snapshot)->context);
    auto started = co_await store::start_processing(handle, job_id, std::move((*snapshot)->profile), std::move(request));
    if (!started) co_return base::fail(std::move(started.error()));
    co_return std::optional<ProcessingAttempt>(std::move(*started));
}

namespace {

// `selected` or `delivery`: absent, the decoded value, or the error. An undecodable file is looked
// at again under the mode lock (a writer may have replaced it meanwhile) and then moved aside.
template <class T>
rt::Task<api::Result<std::optional<T>>> read_job_file(store::ModeStore& store, fs::path path, std::string_view what) {
    for (int look = 0; look < 2; ++look) {
        store::ModeLock::Guard guard;
        if (look == 1) guard = co_await store.mode_lock.lock();
        Probe found = co_await probe(path);
        switch (found.kind) {
        case Probe::absent: co_return std::optional<T>{};
        case Probe::probe_failed: co_return base::fail(snapshot_storage_error(found.error));
        case Probe::read_failed: co_return base::fail(disk::storage_failed(found.error));
        case Probe::not_a_file: break;
        case Probe::bytes:
            if (auto read = json_records::read_bytes<T>(found.content)) co_return std::optional<T>(std::move(*read));
            break;
        }
        if (look == 1) co_await set_aside(store, path, what);
    }
    co_return std::optional<T>{};
}

}  // namespace

rt::Task<api::Result<LiveProcessing>> read_outcome(store::ModeStore& store, base::Uuid job_id) {
    auto job = co_await store.jobs->load_job(job_id);
    if (!job) co_return base::fail(std::move(job.error()));
    LiveProcessing outcome;
    auto snapshot = co_await read_snapshot(store, job->request.recording_id);
    if (!snapshot) co_return base::fail(std::move(snapshot.error()));
    outcome.bound = snapshot->has_value();
    auto listed = co_await store::read_processing(store, job_id);
    if (!listed) co_return base::fail(std::move(listed.error()));
    const auto find = [&](const base::Uuid& id) -> std::optional<ProcessingAttempt> {
        for (const auto& attempt : *listed)
            if (attempt.id == id) return attempt;
        return std::nullopt;
    };
    outcome.attempt = find(job_id);
    const fs::path dir = store.job_dir(job_id);
    auto selected = co_await read_job_file<base::Uuid>(store, dir / "selected", corrupt_selected_message);
    if (!selected) co_return base::fail(std::move(selected.error()));
    if (*selected) outcome.selected_attempt = find(**selected);
    auto delivery = co_await read_job_file<DeliveryReceipt>(store, dir / "delivery", corrupt_delivery_message);
    if (!delivery) co_return base::fail(std::move(delivery.error()));
    outcome.delivery = std::move(*delivery);
    co_return outcome;
}

rt::Task<api::Result<PreparedDelivery>> prepare_delivery(std::shared_ptr<store::ModeStore> handle, base::Uuid job_id) {
    store::ModeStore& store = *handle;
    auto job = co_await store.jobs->load_job(job_id);
    if (!job) co_return base::fail(std::move(job.error()));
    const auto* done = succeeded(*job);
    if (!done) co_return base::fail(invalid(transcription_incomplete_message));
    const auto processed_transcript = [&]() {
        return store.neighbours.replacement_pass(done->result.transcript.raw_text, job->request.options.vocabulary);
    };

    auto started = co_await process_with_snapshot(handle, job_id);
    if (!started) co_return base::fail(std::move(started.error()));
    std::optional<std::string> text;
    if (!*started) {
        auto plain = processed_transcript();
        if (!plain) co_return base::fail(std::move(plain.error()));
        text = std::move(*plain);
    }
    bool reran = false;
    while (!text) {
        rt::Task<void> notified = store.changed.notified();
        auto outcome = co_await read_outcome(store, job_id);
        if (!outcome) co_return base::fail(std::move(outcome.error()));
        if (!outcome->attempt) {
            // The live record went away (history deleted, set aside): one more start, else the
            // processed transcript, never a wait without end.
            std::optional<ProcessingAttempt> again;
            if (!reran) {
                reran = true;
                auto restarted = co_await process_with_snapshot(handle, job_id);
                if (!restarted) co_return base::fail(std::move(restarted.error()));
                again = std::move(*restarted);
            }
            if (!again) {
                auto plain = processed_transcript();
                if (!plain) co_return base::fail(std::move(plain.error()));
                text = std::move(*plain);
            }
            continue;
        }
        const AttemptState& state = outcome->attempt->state;
        if (const auto* ok = std::get_if<AttemptSucceeded>(&state)) {
            text = ok->text;
        } else if (const auto* failed = std::get_if<AttemptFailed>(&state)) {
            co_return base::fail(failed->error);
        } else {
            co_await wake_or_deadline(store, std::move(notified), store.steady->now() + outcome_poll);
        }
    }

    auto outcome = co_await read_outcome(store, job_id);
    if (!outcome) co_return base::fail(std::move(outcome.error()));
    const Diagnostics diagnostics = outcome->attempt ? outcome->attempt->diagnostics : Diagnostics{};
    PreparedDelivery prepared;
    prepared.text = std::move(*text);
    prepared.original_used = diagnostics.original_used;
    prepared.fallback_used = diagnostics.fallback_used;
    prepared.selected_model = diagnostics.selected_model;
    prepared.notice = polish_failure_message(diagnostics);
    co_return prepared;
}

rt::Task<void> start_live_mode(std::shared_ptr<store::ModeStore> handle, base::Uuid job_id) {
    auto processed = co_await process_with_snapshot(handle, job_id);
    if (!processed && handle->log) handle->log(jobs::LogLevel::warning, log_target, live_mode_failed_message);
}

}  // namespace cleanup::modes::captured
