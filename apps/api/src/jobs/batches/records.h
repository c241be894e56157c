#pragma once
// The records of historical batches: a plan (which saved sources, which operation, which options
// and mode), the stored batch with one item per source, and the version an item's run produces.
// A batch is one JSON file in the `batches` folder; the stored records skip undeclared keys, the
// ones that also arrive in request bodies refuse them.
#include "base/uuid.h"
#include "cleanup/modes/records.h"
#include "jobs/records.h"
#include "json_records/descriptor.h"
#include "providers/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jobs::batches {

enum class Operation : std::uint8_t { transcribe, cleanup };

// One saved transcript named by a plan: a recording, and the job or earlier version whose raw
// transcript is the input.
struct Source {
    base::Uuid recording_id;
    std::optional<base::Uuid> job_id;
    std::optional<base::Uuid> version_id;

    bool operator==(const Source&) const = default;
};

struct PlanRequest {
    base::Uuid id;
    std::vector<Source> sources;
    Operation operation = Operation::transcribe;
    TranscriptionOptions options;
    std::optional<cleanup::modes::ModeProfile> profile;

    bool operator==(const PlanRequest&) const = default;
};

// The result made for one item.
struct Version {
    base::Uuid id;
    Source source;
    std::string input_hash;
    std::string fingerprint;
    std::string raw_text;
    std::string text;
    std::optional<providers::Transcript> transcript;
    std::optional<base::Uuid> reused_from;
    std::uint64_t created_at_ms = 0;

    bool operator==(const Version&) const = default;
};

inline constexpr std::string_view item_succeeded = "succeeded";

struct Item {
    Source source;
    std::string state;
    std::optional<std::string> unavailable;
    std::string input_hash;
    std::string fingerprint;
    std::optional<std::string> input_raw;
    std::optional<std::string> previous_text;
    bool reuse_available = false;
    std::optional<Version> version;
    std::optional<std::string> error;

    bool operator==(const Item&) const = default;
};

struct Batch {
    base::Uuid id;
    std::uint64_t created_at_ms = 0;
    std::string state;
    PlanRequest request;
    nlohmann::json execution_identity;
    std::vector<Item> items;
    std::uint64_t likely_paid_items = 0;
    bool paid_work = false;
    std::string provider_model;

    bool operator==(const Batch&) const = default;

    // Whether running the batch may call a paid cloud service: a transcription whose speech
    // provider is not local; a cleanup with a profile whose text and fallback models (those it
    // names) are not local.
    bool is_cloud_work() const;
};

}  // namespace jobs::batches

namespace json_records {

template <>
inline constexpr auto enum_words<jobs::batches::Operation> = words("Operation", {"transcribe", "cleanup"});

template <>
inline constexpr auto record_fields<jobs::batches::Source> = record<jobs::batches::Source>(
    "Source", field("recording_id", &jobs::batches::Source::recording_id),
    field("job_id", &jobs::batches::Source::job_id), field("version_id", &jobs::batches::Source::version_id));

template <>
inline constexpr auto record_fields<jobs::batches::PlanRequest> = record<jobs::batches::PlanRequest>(
    "PlanRequest", field("id", &jobs::batches::PlanRequest::id),
    field("sources", &jobs::batches::PlanRequest::sources),
    field("operation", &jobs::batches::PlanRequest::operation),
    field("options", &jobs::batches::PlanRequest::options),
    field("profile", &jobs::batches::PlanRequest::profile));

template <>
inline constexpr auto record_fields<jobs::batches::Version> =
    record<jobs::batches::Version>(
        "Version", field("id", &jobs::batches::Version::id), field("source", &jobs::batches::Version::source),
        field("input_hash", &jobs::batches::Version::input_hash),
        field("fingerprint", &jobs::batches::Version::fingerprint),
        field("raw_text", &jobs::batches::Version::raw_text), field("text", &jobs::batches::Version::text),
        field("transcript", &jobs::batches::Version::transcript),
        field("reused_from", &jobs::batches::Version::reused_from),
        field("created_at_ms", &jobs::batches::Version::created_at_ms))
        .lenient();

template <>
inline constexpr auto record_fields<jobs::batches::Item> =
    record<jobs::batches::Item>(
        "Item", field("source", &jobs::batches::Item::source), field("state", &jobs::batches::Item::state),
        field("unavailable", &jobs::batches::Item::unavailable),
        field("input_hash", &jobs::batches::Item::input_hash),
        field("fingerprint", &jobs::batches::Item::fingerprint),
        field("input_raw", &jobs::batches::Item::input_raw),
        field("previous_text", &jobs::batches::Item::previous_text),
        field("reuse_available", &jobs::batches::Item::reuse_available),
        field("version", &jobs::batches::Item::version), field("error", &jobs::batches::Item::error))
        .lenient();

template <>
inline constexpr auto record_fields<jobs::batches::Batch> =
    record<jobs::batches::Batch>(
        "Batch", field("id", &jobs::batches::Batch::id), field("created_at_ms", &jobs::batches::Batch::created_at_ms),
        field("state", &jobs::batches::Batch::state), field("request", &jobs::batches::Batch::request),
        field("execution_identity", &jobs::batches::Batch::execution_identity),
        field("items", &jobs::batches::Batch::items),
        field("likely_paid_items", &jobs::batches::Batch::likely_paid_items),
        field("paid_work", &jobs::batches::Batch::paid_work),
        field("provider_model", &jobs::batches::Batch::provider_model))
        .lenient();

}  // namespace json_records
