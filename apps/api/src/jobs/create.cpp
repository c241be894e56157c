// Idempotent job creation: the first call with an idempotency key creates the job, every repeat
// of the same request returns it as stored, and the key reused for another request is refused.

#include "jobs/disk.h"

#include "jobs/pool.h"
#include "json_records/records.h"
#include "limits/storage.h"
#include "recordings/disk.h"

#include <string>
#include <utility>

namespace jobs::disk {
namespace {

constexpr std::uint64_t creation_reservation_bytes = max_record_bytes;

api::ApiError refusal(api::ErrorCode code, std::string_view message, bool retryable) {
    return api::ApiError::make(code, std::string(message), retryable);
}

api::ApiError retry_reference_error() {
    return refusal(api::ErrorCode::invalid_request, "Retry must reference an existing attempt for the same recording.",
                   false);
}

// The length of the Unicode white space (White_Space property) that starts or ends `text`.
std::size_t white_space_at(std::string_view text, std::size_t at, bool backwards) {
    auto code_point = [&](std::size_t start, std::size_t length) -> std::uint32_t {
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[start + i]); };
        if (length == 1) return b(0);
        if (length == 2) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    };
    auto is_space = [](std::uint32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
               c == 0x3000;
    };
    // Every white-space character is one to three bytes long.
    for (std::size_t length = 1; length <= 3; ++length) {
        if (backwards ? at < length : at + length > text.size()) break;
        const std::size_t start = backwards ? at - length : at;
        const auto lead = static_cast<unsigned char>(text[start]);
        const std::size_t expected = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 0;
        if (expected != length) continue;
        return is_space(code_point(start, length)) ? length : 0;
    }
    return 0;
}

bool blank(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t step = white_space_at(text, at, false);
        if (step == 0) return false;
        at += step;
    }
    return true;
}

bool model_name_usable(const std::string& model) { return model.size() <= max_model_name_bytes && !blank(model); }

}  // namespace

rt::Task<api::Result<Job>> JobStore::create_transcription(TranscriptionRequest request) {
    auto guard = co_await index_lock_.lock();
    co_return co_await create_locked(std::move(request));
}

rt::Task<api::Result<Job>> JobStore::create_locked(TranscriptionRequest request) {
    auto indexed = co_await load_index_locked();
    if (!indexed) co_return base::fail(std::move(indexed.error()));

    // A repeat is answered before any limit is looked at.
    if (auto known = index_->by_idempotency_key.find(request.idempotency_key);
        known != index_->by_idempotency_key.end()) {
        const base::Uuid existing = known->second;
        auto stored = co_await load_job(existing);
        if (!stored) co_return base::fail(std::move(stored.error()));
        // Equal records have equal JSON values (the writer leaves nothing out but an absent retry id).
        if (stored->request == request) co_return std::move(*stored);
        co_return base::fail(refusal(api::ErrorCode::idempotency_conflict,
                                     "Idempotency key belongs to different options; use a new key for an intentional "
                                     "retry.",
                                     false));
    }

    auto retry_references_this_recording = [&] {
        const auto& retried = index_->recording_by_job.find(*request.retry_of_job_id);
        return retried != index_->recording_by_job.end() && retried->second == request.recording_id;
    };
    if (request.retry_of_job_id) {
        if (!retry_references_this_recording()) co_return base::fail(retry_reference_error());
        auto retried = co_await load_job(*request.retry_of_job_id);
        if (!retried) co_return base::fail(std::move(retried.error()));
        if (retried->request.recording_id == request.recording_id && is_active(retried->status))
            co_return base::fail(refusal(api::ErrorCode::idempotency_conflict,
                                         "Transcription is already queued or retrying automatically; wait for this "
                                         "saved attempt to finish.",
                                         false));
    }

    if (index_->active_jobs.size() >= config_.limits.device_max_pending_jobs ||
        index_->by_idempotency_key.size() >= config_.limits.max_jobs)
        co_return base::fail(refusal(api::ErrorCode::rate_limited,
                                     "Job budget reached; wait for pending work or export/delete history before "
                                     "retrying. Saved audio is retained.",
                                     true));

    if (json_records::to_compact(request).size() > max_request_bytes)
        co_return base::fail(refusal(api::ErrorCode::invalid_request, "Transcription options exceed 128 KiB.", false));

    if (config_.recordings) {
        auto audio = co_await config_.recordings->open_audio(request.recording_id);
        if (!audio) co_return base::fail(std::move(audio.error()));
    }

    if (!model_name_usable(request.options.selection.model))
        co_return base::fail(refusal(api::ErrorCode::invalid_request,
                                     "Choose a nonempty provider model name (at most 256 bytes).", false));

    if (request.retry_of_job_id && !retry_references_this_recording()) co_return base::fail(retry_reference_error());

    // Held for the whole write and given back on every path.
    std::optional<limits::storage::StorageReservation> reservation;
    if (config_.ledger) {
        auto ledger = config_.ledger;
        auto root = data_dir();
        auto key = config_.jobs_dir / (request.idempotency_key.to_string() + ".json");
        auto reserved =
            co_await limits::storage::reserve(std::move(ledger), std::move(root), std::move(key), creation_reservation_bytes);
        if (!reserved) co_return base::fail(std::move(reserved.error()));
        reservation.emplace(std::move(*reserved));
    }

    QueueSlot slot;
    if (config_.work) {
        auto reserved = config_.work->reserve_queue_slot(false);
        if (!reserved) co_return base::fail(std::move(reserved.error()));
        slot = std::move(*reserved);
    }

    const std::uint64_t now = now_ms();
    Job job{base::Uuid::random_v4(), std::move(request), now, now, Queued{}, RecognitionRecovery{}, std::nullopt};

    auto target = job_path(job.id);
    auto bytes = json_records::to_compact(job);
    auto written = co_await recordings::disk::write_bytes_atomic(std::move(target), std::move(bytes));
    if (!written) {
        index_.reset();
        co_return base::fail(std::move(written.error()));
    }

    index_->insert(job);
    reservation.reset();
    {
        std::lock_guard lock(slots_mutex_);
        queue_slots_.insert_or_assign(job.id, std::move(slot));
    }
    if (auto latency = config_.latency) {
        auto start = [latency, job, file = latency_path()] {
            latency->start_record(job, file);
            latency->mark(job.request.recording_id, "job_durable");
            return true;
        };
        co_await detail::on_pool(std::move(start));
    }
    announce_change(job);
    co_return job;
}

}  // namespace jobs::disk
