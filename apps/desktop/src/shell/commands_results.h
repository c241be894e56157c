#pragma once
// Records some commands answer with, in the compact form the pages read: keys in the order below,
// absent values written as null or left out as each field says.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "json_records/descriptor.h"
#include "shell/capture/status.h"

namespace shell::commands {

// The native recorder's status (capture_status, capture_start, capture_stop and the drain answer
// that quit_ready reads): the recorder's own record.
using CaptureStatus = shell::recorder::CaptureStatus;

// onboarding_get, onboarding_save.
struct OnboardingStatus {
    std::uint32_t completed_version = 0;
    std::uint32_t current_version = 1;
    bool operator==(const OnboardingStatus&) const = default;
};

// deliver_transcript.
struct DeliveryOutcome {
    bool copied = false;
    bool pasted = false;
    std::string message;
    std::optional<std::string> app;  // left out when the delivery supplies none
    bool operator==(const DeliveryOutcome&) const = default;
};

// storage_preview. The selected recordings stay with the preview and are never written.
struct StorageStatus {
    base::Uuid id;
    std::uint64_t recordings = 0;
    std::uint64_t jobs = 0;
    bool history = false;
    std::optional<std::uint64_t> before_ms;  // null without a cutoff
    std::vector<base::Uuid> selected;        // not part of the written form
    bool operator==(const StorageStatus&) const = default;
};

}  // namespace shell::commands

template <>
inline constexpr auto json_records::record_fields<shell::commands::OnboardingStatus> =
    json_records::record<shell::commands::OnboardingStatus>(
        "OnboardingStatus",
        json_records::field("completed_version", &shell::commands::OnboardingStatus::completed_version),
        json_records::field("current_version", &shell::commands::OnboardingStatus::current_version));

template <>
inline constexpr auto json_records::record_fields<shell::commands::DeliveryOutcome> =
    json_records::record<shell::commands::DeliveryOutcome>(
        "DeliveryOutcome", json_records::field("copied", &shell::commands::DeliveryOutcome::copied),
        json_records::field("pasted", &shell::commands::DeliveryOutcome::pasted),
        json_records::field("message", &shell::commands::DeliveryOutcome::message),
        json_records::field("app", &shell::commands::DeliveryOutcome::app).omit_none());

template <>
inline constexpr auto json_records::record_fields<shell::commands::StorageStatus> =
    json_records::record<shell::commands::StorageStatus>(
        "StorageStatus", json_records::field("id", &shell::commands::StorageStatus::id),
        json_records::field("recordings", &shell::commands::StorageStatus::recordings),
        json_records::field("jobs", &shell::commands::StorageStatus::jobs),
        json_records::field("history", &shell::commands::StorageStatus::history),
        json_records::field("before_ms", &shell::commands::StorageStatus::before_ms));
