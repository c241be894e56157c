#pragma once
// Whether a text model cleans a transcript (the policy a request asks for) and how that cleanup
// stands (the outcome kept in a job's result).
#include "api_error.h"
#include "api_error_json.h"
#include "json_records/descriptor.h"
#include "providers/records.h"

#include <string>
#include <variant>

namespace cleanup {

struct PolicyOff {
    bool operator==(const PolicyOff&) const = default;
};
struct PolicyEnabled {
    providers::ModelSelection selection;  // the text model that cleans

    bool operator==(const PolicyEnabled&) const = default;
};
using CleanupPolicy = std::variant<PolicyOff, PolicyEnabled>;

struct ResultOff {
    bool operator==(const ResultOff&) const = default;
};
struct ResultPending {
    bool operator==(const ResultPending&) const = default;
};
struct ResultSucceeded {
    std::string cleaned_text;
    providers::ModelSelection selection;

    bool operator==(const ResultSucceeded&) const = default;
};
struct ResultFailed {
    api::ApiError error;

    bool operator==(const ResultFailed&) const = default;
};
using CleanupResult = std::variant<ResultOff, ResultPending, ResultSucceeded, ResultFailed>;

}  // namespace cleanup

namespace json_records {

template <>
inline constexpr auto record_fields<cleanup::PolicyOff> = record<cleanup::PolicyOff>("variant CleanupPolicy::Off");
template <>
inline constexpr auto record_fields<cleanup::PolicyEnabled> = record<cleanup::PolicyEnabled>(
    "variant CleanupPolicy::Enabled", field("selection", &cleanup::PolicyEnabled::selection));
template <>
inline constexpr auto tagged_enum<cleanup::CleanupPolicy> =
    tagged<cleanup::CleanupPolicy>("mode", "CleanupPolicy", alternative<cleanup::PolicyOff>("off"),
                                   alternative<cleanup::PolicyEnabled>("enabled"));

template <>
inline constexpr auto record_fields<cleanup::ResultOff> = record<cleanup::ResultOff>("variant CleanupResult::Off");
template <>
inline constexpr auto record_fields<cleanup::ResultPending> =
    record<cleanup::ResultPending>("variant CleanupResult::Pending");
template <>
inline constexpr auto record_fields<cleanup::ResultSucceeded> = record<cleanup::ResultSucceeded>(
    "variant CleanupResult::Succeeded", field("cleaned_text", &cleanup::ResultSucceeded::cleaned_text),
    field("selection", &cleanup::ResultSucceeded::selection));
template <>
inline constexpr auto record_fields<cleanup::ResultFailed> =
    record<cleanup::ResultFailed>("variant CleanupResult::Failed", field("error", &cleanup::ResultFailed::error));
template <>
inline constexpr auto tagged_enum<cleanup::CleanupResult> = tagged<cleanup::CleanupResult>(
    "state", "CleanupResult", alternative<cleanup::ResultOff>("off"), alternative<cleanup::ResultPending>("pending"),
    alternative<cleanup::ResultSucceeded>("succeeded"), alternative<cleanup::ResultFailed>("failed"));

}  // namespace json_records
