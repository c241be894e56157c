#pragma once
// What became of one incoming setting on this device, and why it was not applied (or only in
// part), with their JSON forms: {"outcome":"applied"}, {"outcome":"preserved","reason":"missing_key"}.
#include "api_error.h"
#include "json_records/descriptor.h"

#include <cstdint>
#include <variant>

namespace account_sync {

enum class Reason : std::uint8_t {
    unsupported,
    missing_key,
    model_not_installed,
    unknown_model,
    incompatible_language,
    reasoning_not_supported,
    no_matching_mode,
};

namespace outcome {
struct Applied {
    bool operator==(const Applied&) const = default;
};
struct Unchanged {
    bool operator==(const Unchanged&) const = default;
};
// The local value stays; the incoming one is kept aside.
struct Preserved {
    Reason reason = Reason::unsupported;
    bool operator==(const Preserved&) const = default;
};
// Part of the incoming value was taken over.
struct Partial {
    Reason reason = Reason::unsupported;
    bool operator==(const Partial&) const = default;
};
}  // namespace outcome

using Outcome = std::variant<outcome::Applied, outcome::Unchanged, outcome::Preserved, outcome::Partial>;

// "Backup and sync state could not be saved. ...": storage_failed, retryable.
api::ApiError state_save_failed();

}  // namespace account_sync

template <>
inline constexpr auto json_records::enum_words<account_sync::Reason> =
    json_records::words("Reason", {"unsupported", "missing_key", "model_not_installed", "unknown_model",
                                   "incompatible_language", "reasoning_not_supported", "no_matching_mode"});
template <>
inline constexpr auto json_records::record_fields<account_sync::outcome::Applied> =
    json_records::record<account_sync::outcome::Applied>("variant Outcome::Applied");
template <>
inline constexpr auto json_records::record_fields<account_sync::outcome::Unchanged> =
    json_records::record<account_sync::outcome::Unchanged>("variant Outcome::Unchanged");
template <>
inline constexpr auto json_records::record_fields<account_sync::outcome::Preserved> =
    json_records::record<account_sync::outcome::Preserved>(
        "variant Outcome::Preserved", json_records::field("reason", &account_sync::outcome::Preserved::reason));
template <>
inline constexpr auto json_records::record_fields<account_sync::outcome::Partial> =
    json_records::record<account_sync::outcome::Partial>(
        "variant Outcome::Partial", json_records::field("reason", &account_sync::outcome::Partial::reason));
template <>
inline constexpr auto json_records::tagged_enum<account_sync::Outcome> = json_records::tagged<account_sync::Outcome>(
    "outcome", "Outcome", json_records::alternative<account_sync::outcome::Applied>("applied"),
    json_records::alternative<account_sync::outcome::Unchanged>("unchanged"),
    json_records::alternative<account_sync::outcome::Preserved>("preserved"),
    json_records::alternative<account_sync::outcome::Partial>("partial"));
