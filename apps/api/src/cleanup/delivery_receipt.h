#pragma once
// How one dictation's text reached its target window, kept with the job's mode processing (inside
// its diagnostics and alone as the `delivery` file), and the grace a pending fallback model gets
// when the processing deadline passes.
#include "base/uuid.h"
#include "json_records/descriptor.h"
#include "providers/records.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cleanup {

struct DeliveryReceipt {
    base::Uuid attempt_id;
    bool original_used = false;
    bool fallback_used = false;
    std::optional<providers::ModelSelection> selected_model;
    bool copied = false;
    bool pasted = false;
    std::uint64_t at_ms = 0;
    std::optional<std::uint64_t> stop_to_delivery_ms;
    std::optional<std::string> app;

    bool operator==(const DeliveryReceipt&) const = default;
};

inline constexpr std::size_t receipt_app_max_chars = 80;

// The application name as a receipt keeps it: its first 80 Unicode scalar values; none when there
// is no name or the cut name is empty or white space only.
std::optional<std::string> receipt_app_name(std::optional<std::string_view> name);

namespace modes::store {
struct ModeStore;
}

namespace modes::captured {

// Keeps the outcome of the job's delivery with its live processing record (`<job>/<job>.json`,
// in its diagnostics) and alone in `<job>/delivery`, under the mode lock. A job without a readable
// record gets nothing; every failure is silent, and a failed record write leaves the `delivery`
// file as it was.
rt::Task<void> record_delivery(store::ModeStore& store, base::Uuid job_id, bool copied, bool pasted,
                               std::optional<std::uint64_t> stop_to_delivery_ms, std::optional<std::string> app);

}  // namespace modes::captured

namespace modes::processing {

inline constexpr std::chrono::milliseconds fallback_grace_period{3000};

// One model attempt of a processing run, as the deadline sees it.
struct AttemptTiming {
    std::string role;   // "primary" or "fallback"
    std::string state;  // "pending" while it has no result
    std::uint64_t started_after_ms = 0;
};

// The latest moment a pending fallback attempt may still run to (the run's start plus its start
// offset plus 3 s, saturated at the clock's end); none without a pending fallback.
std::optional<std::chrono::steady_clock::time_point> fallback_grace(std::span<const AttemptTiming> attempts,
                                                                    std::chrono::steady_clock::time_point run_start);

}  // namespace modes::processing

}  // namespace cleanup

namespace json_records {

// Undeclared keys are skipped; the array form may stop after `at_ms` or `stop_to_delivery_ms`, but
// `selected_model` must be given there (null when none).
template <>
inline constexpr auto record_fields<cleanup::DeliveryReceipt> =
    record<cleanup::DeliveryReceipt>(
        "DeliveryReceipt", field("attempt_id", &cleanup::DeliveryReceipt::attempt_id),
        field("original_used", &cleanup::DeliveryReceipt::original_used),
        field("fallback_used", &cleanup::DeliveryReceipt::fallback_used),
        field("selected_model", &cleanup::DeliveryReceipt::selected_model),
        field("copied", &cleanup::DeliveryReceipt::copied), field("pasted", &cleanup::DeliveryReceipt::pasted),
        field("at_ms", &cleanup::DeliveryReceipt::at_ms),
        defaulted("stop_to_delivery_ms", &cleanup::DeliveryReceipt::stop_to_delivery_ms),
        defaulted("app", &cleanup::DeliveryReceipt::app).omit_none())
        .lenient();

}  // namespace json_records
