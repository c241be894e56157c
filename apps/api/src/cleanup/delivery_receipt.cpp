#include "cleanup/delivery_receipt.h"

#include "base/time.h"
#include "cleanup/modes/records.h"
#include "cleanup/modes/store.h"
#include "recordings/disk.h"

#include <algorithm>
#include <utility>

namespace cleanup {

namespace {

// Bytes of the first `count` scalar values of UTF-8 text (continuation bytes do not start one).
std::size_t receipt_prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        if (seen == count) return i;
        ++seen;
    }
    return text.size();
}

bool receipt_is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

}  // namespace

std::optional<std::string> receipt_app_name(std::optional<std::string_view> name) {
    if (!name) return std::nullopt;
    const auto cut = name->substr(0, receipt_prefix_bytes(*name, receipt_app_max_chars));
    if (receipt_is_blank(cut)) return std::nullopt;
    return std::string(cut);
}

namespace modes::captured {

rt::Task<void> record_delivery(store::ModeStore& store, base::Uuid job_id, bool copied, bool pasted,
                               std::optional<std::uint64_t> stop_to_delivery_ms, std::optional<std::string> app) {
    namespace disk = recordings::disk;
    auto guard = co_await store.mode_lock.lock();
    const auto record_path = store.record_path(job_id, job_id);
    auto record = co_await disk::read_json<ProcessingAttempt>(record_path);
    if (!record) co_return;
    const Diagnostics& diagnostics = record->diagnostics;
    DeliveryReceipt receipt;
    receipt.attempt_id = record->id;
    receipt.original_used = diagnostics.original_used;
    receipt.fallback_used = diagnostics.fallback_used;
    receipt.selected_model = diagnostics.selected_model;
    receipt.copied = copied;
    receipt.pasted = pasted;
    receipt.at_ms = store.clock ? store.clock() : base::unix_now_ms();
    receipt.stop_to_delivery_ms = stop_to_delivery_ms;
    receipt.app = receipt_app_name(app ? std::optional<std::string_view>(*app) : std::nullopt);
    record->diagnostics.delivery = receipt;
    if (auto written = co_await disk::write_json_atomic(record_path, *record); !written) co_return;
    (void)co_await disk::write_json_atomic(store.job_dir(job_id) / "delivery", receipt);
}

}  // namespace modes::captured

namespace modes::processing {

std::optional<std::chrono::steady_clock::time_point> fallback_grace(std::span<const AttemptTiming> attempts,
                                                                    std::chrono::steady_clock::time_point run_start) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> latest;
    // The offset comes from stored diagnostics: an absurd one must not wrap around into the past.
    const auto room = Clock::time_point::max() - run_start;
    const auto room_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(room).count());
    const auto grace_ms = static_cast<std::uint64_t>(fallback_grace_period.count());
    for (const auto& attempt : attempts) {
        if (attempt.role != "fallback" || attempt.state != "pending") continue;
        Clock::time_point moment = Clock::time_point::max();
        if (attempt.started_after_ms <= room_ms && grace_ms <= room_ms - attempt.started_after_ms)
            moment = run_start + std::chrono::milliseconds(attempt.started_after_ms + grace_ms);
        if (!latest || moment > *latest) latest = moment;
    }
    return latest;
}

}  // namespace modes::processing

}  // namespace cleanup
