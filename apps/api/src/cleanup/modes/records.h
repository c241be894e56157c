#pragma once
// The mode store's records: the saved modes (`settings.json`), the request of one processing
// operation, its durable record, and the diagnostics a run leaves in it.
//
// The mode records are strict (an undeclared key fails the read) and write absent optionals as
// null; only `polish_check` is left out while balanced. The processing record and its state skip
// undeclared keys; its `diagnostics` and `glossary` are left out while empty.
#include "api_error.h"
#include "api_error_json.h"
#include "base/uuid.h"
#include "cleanup/delivery_receipt.h"
#include "json_records/descriptor.h"
#include "latency/record.h"
#include "providers/records.h"
#include "vocabulary/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cleanup::modes {

using providers::ModelSelection;
// One kind for the mode records and the latency records that name a recording's mode.
using ModeKind = latency::ModeKind;

enum class PolishCheck : std::uint8_t { strict, balanced, off };
enum class Rewrite : std::uint8_t { light, polished, concise };
enum class Layout : std::uint8_t { automatic, single_line };

struct Formatting {
    Rewrite rewrite = Rewrite::polished;
    Layout layout = Layout::automatic;
    bool lists = true;
    bool remove_fillers = true;
    bool self_corrections = true;
    bool spoken_punctuation = true;

    bool operator==(const Formatting&) const = default;
};

struct ContextPolicy {
    bool application = false;
    bool selected_text = false;
    bool clipboard = false;

    bool operator==(const ContextPolicy&) const = default;
};

struct PromptVersion {
    std::string id;
    std::string name;
    std::string instructions;
    Formatting formatting;
    bool fast_processing = false;
    std::uint64_t created_at_ms = 0;

    bool operator==(const PromptVersion&) const = default;
};

struct ModeProfile {
    std::string id;
    std::uint64_t revision = 1;
    std::string name;
    ModeKind kind = ModeKind::regular;
    std::string instructions;
    std::optional<ModelSelection> text_model;
    ContextPolicy context;
    std::optional<std::string> shortcut;
    Formatting formatting;
    bool process_while_speaking = false;
    bool fast_processing = false;
    std::vector<PromptVersion> prompt_versions;
    std::optional<ModelSelection> fallback_model;
    std::optional<std::uint64_t> fallback_after_ms;
    std::optional<std::uint64_t> polish_timeout_ms;
    PolishCheck polish_check = PolishCheck::balanced;

    bool operator==(const ModeProfile&) const = default;
};

struct ModeSettings {
    std::uint64_t revision = 1;
    std::string active;
    std::vector<ModeProfile> profiles;

    bool operator==(const ModeSettings&) const = default;
};

// The captured texts a mode may send.
struct ContextSnapshot {
    std::string application;
    std::string selected_text;
    std::string clipboard;

    bool operator==(const ContextSnapshot&) const = default;
};

struct ProcessRequest {
    base::Uuid operation_id;
    std::string profile_id;
    std::uint64_t profile_revision = 0;
    ContextSnapshot context;

    bool operator==(const ProcessRequest&) const = default;
};

// A learned mishearing, as the learning document keeps it and the glossary sends it.
using Mishearing = vocabulary::Mishearing;

struct Glossary {
    std::vector<std::string> terms;
    std::vector<Mishearing> mishearings;

    bool operator==(const Glossary&) const = default;
};

// One model attempt of a run.
struct ModelAttempt {
    bool local_capacity_exhausted = false;
    ModelSelection selection;
    std::string role;   // "primary" or "fallback"
    std::string state;  // "pending", "succeeded", "failed", "abandoned" or "timed_out"
    std::uint64_t elapsed_ms = 0;
    std::uint64_t started_after_ms = 0;
    std::optional<api::ErrorCode> error;
    std::optional<std::string> rejection;
    std::optional<std::string> served_by;

    bool operator==(const ModelAttempt&) const = default;
};

// What a run, an attempt or a draft measured and decided.
struct Diagnostics {
    bool local_capacity_exhausted = false;
    std::uint64_t processing_ms = 0;
    std::optional<std::uint64_t> first_response_ms;
    std::optional<std::uint64_t> response_complete_ms;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> thought_tokens;
    bool reused_draft = false;
    bool prepared_at_release = false;
    std::optional<std::string> served_by;
    bool fallback_used = false;
    bool fallback_attempted = false;
    bool original_used = false;
    std::optional<api::ErrorCode> original_reason;
    std::uint32_t original_sentences = 0;
    std::optional<ModelSelection> selected_model;
    std::vector<ModelAttempt> model_attempts;
    std::optional<std::string> rejection;
    std::optional<DeliveryReceipt> delivery;

    // Nothing measured: the processing record leaves its `diagnostics` out. `fallback_attempted`,
    // `original_reason`, `selected_model` and `rejection` are not looked at.
    bool is_empty() const;

    bool operator==(const Diagnostics&) const = default;
};

struct AttemptPending {
    bool operator==(const AttemptPending&) const = default;
};
struct AttemptSucceeded {
    std::string text;
    bool operator==(const AttemptSucceeded&) const = default;
};
struct AttemptFailed {
    api::ApiError error;
    bool operator==(const AttemptFailed&) const = default;
};
using AttemptState = std::variant<AttemptPending, AttemptSucceeded, AttemptFailed>;

inline constexpr std::uint32_t current_prompt_version = 5;

// The durable record of one processing operation on a job: `<modes>/<job id>/<operation id>.json`.
struct ProcessingAttempt {
    base::Uuid id;  // the operation id
    base::Uuid job_id;
    std::uint64_t created_at_ms = 0;
    ModeProfile profile;
    ProcessRequest request;  // with the context the mode allows
    std::optional<std::string> request_digest;  // only once sealed
    std::string raw_text;
    std::string input_text;
    std::uint32_t prompt_version = current_prompt_version;
    AttemptState state;
    Diagnostics diagnostics;
    Glossary glossary;

    bool operator==(const ProcessingAttempt&) const = default;
};

// What the live-processing route answers.
struct LiveProcessing {
    bool bound = false;
    std::optional<ProcessingAttempt> attempt;
    std::optional<ProcessingAttempt> selected_attempt;
    std::optional<DeliveryReceipt> delivery;

    bool operator==(const LiveProcessing&) const = default;
};

// The mode snapshot captured with a recording: `<modes>/captures/<recording id>.json`. Read
// leniently (unknown keys skipped, a missing flag false); its context texts default to empty.
// Pending: the context is still to come; erased: there is none to use; never both.
struct CapturedMode {
    base::Uuid recording_id;
    ModeProfile profile;
    ContextSnapshot context;
    bool context_erased = false;
    bool context_pending = false;

    bool operator==(const CapturedMode&) const = default;
};

// What the page sends to bind a mode to a recording it made itself.
struct BrowserCapture {
    ModeProfile profile;

    bool operator==(const BrowserCapture&) const = default;
};

}  // namespace cleanup::modes

namespace json_records {

template <>
inline constexpr auto enum_words<cleanup::modes::PolishCheck> =
    words("PolishCheck", {"strict", "balanced", "off"});
template <>
inline constexpr auto enum_words<cleanup::modes::Rewrite> = words("Rewrite", {"light", "polished", "concise"});
template <>
inline constexpr auto enum_words<cleanup::modes::Layout> = words("Layout", {"automatic", "single_line"});

template <>
inline constexpr auto record_fields<cleanup::modes::Formatting> = record<cleanup::modes::Formatting>(
    "Formatting", defaulted("rewrite", &cleanup::modes::Formatting::rewrite, cleanup::modes::Rewrite::polished),
    defaulted("layout", &cleanup::modes::Formatting::layout, cleanup::modes::Layout::automatic),
    defaulted("lists", &cleanup::modes::Formatting::lists, true),
    defaulted("remove_fillers", &cleanup::modes::Formatting::remove_fillers, true),
    defaulted("self_corrections", &cleanup::modes::Formatting::self_corrections, true),
    defaulted("spoken_punctuation", &cleanup::modes::Formatting::spoken_punctuation, true));

template <>
inline constexpr auto record_fields<cleanup::modes::ContextPolicy> = record<cleanup::modes::ContextPolicy>(
    "ContextPolicy", defaulted("application", &cleanup::modes::ContextPolicy::application),
    defaulted("selected_text", &cleanup::modes::ContextPolicy::selected_text),
    defaulted("clipboard", &cleanup::modes::ContextPolicy::clipboard));

template <>
inline constexpr auto record_fields<cleanup::modes::PromptVersion> = record<cleanup::modes::PromptVersion>(
    "PromptVersion", field("id", &cleanup::modes::PromptVersion::id),
    field("name", &cleanup::modes::PromptVersion::name),
    field("instructions", &cleanup::modes::PromptVersion::instructions),
    field("formatting", &cleanup::modes::PromptVersion::formatting),
    defaulted("fast_processing", &cleanup::modes::PromptVersion::fast_processing),
    field("created_at_ms", &cleanup::modes::PromptVersion::created_at_ms));

template <>
inline constexpr auto record_fields<cleanup::modes::ModeProfile> = record<cleanup::modes::ModeProfile>(
    "ModeProfile", field("id", &cleanup::modes::ModeProfile::id),
    field("revision", &cleanup::modes::ModeProfile::revision), field("name", &cleanup::modes::ModeProfile::name),
    field("kind", &cleanup::modes::ModeProfile::kind),
    field("instructions", &cleanup::modes::ModeProfile::instructions),
    field("text_model", &cleanup::modes::ModeProfile::text_model),
    field("context", &cleanup::modes::ModeProfile::context),
    field("shortcut", &cleanup::modes::ModeProfile::shortcut),
    defaulted("formatting", &cleanup::modes::ModeProfile::formatting, cleanup::modes::Formatting{}),
    defaulted("process_while_speaking", &cleanup::modes::ModeProfile::process_while_speaking),
    defaulted("fast_processing", &cleanup::modes::ModeProfile::fast_processing),
    defaulted("prompt_versions", &cleanup::modes::ModeProfile::prompt_versions),
    field("fallback_model", &cleanup::modes::ModeProfile::fallback_model),
    field("fallback_after_ms", &cleanup::modes::ModeProfile::fallback_after_ms),
    field("polish_timeout_ms", &cleanup::modes::ModeProfile::polish_timeout_ms),
    defaulted("polish_check", &cleanup::modes::ModeProfile::polish_check, cleanup::modes::PolishCheck::balanced)
        .omit_default());

template <>
inline constexpr auto record_fields<cleanup::modes::ModeSettings> = record<cleanup::modes::ModeSettings>(
    "ModeSettings", field("revision", &cleanup::modes::ModeSettings::revision),
    field("active", &cleanup::modes::ModeSettings::active),
    field("profiles", &cleanup::modes::ModeSettings::profiles));

template <>
inline constexpr auto record_fields<cleanup::modes::ContextSnapshot> = record<cleanup::modes::ContextSnapshot>(
    "ContextSnapshot", defaulted("application", &cleanup::modes::ContextSnapshot::application),
    defaulted("selected_text", &cleanup::modes::ContextSnapshot::selected_text),
    defaulted("clipboard", &cleanup::modes::ContextSnapshot::clipboard));

template <>
inline constexpr auto record_fields<cleanup::modes::ProcessRequest> = record<cleanup::modes::ProcessRequest>(
    "ProcessRequest", field("operation_id", &cleanup::modes::ProcessRequest::operation_id),
    field("profile_id", &cleanup::modes::ProcessRequest::profile_id),
    field("profile_revision", &cleanup::modes::ProcessRequest::profile_revision),
    field("context", &cleanup::modes::ProcessRequest::context));

template <>
inline constexpr auto record_fields<cleanup::modes::Glossary> = record<cleanup::modes::Glossary>(
    "Glossary", defaulted("terms", &cleanup::modes::Glossary::terms).omit_default(),
    defaulted("mishearings", &cleanup::modes::Glossary::mishearings).omit_default())
                                                                     .lenient();

template <>
inline constexpr auto record_fields<cleanup::modes::ModelAttempt> = record<cleanup::modes::ModelAttempt>(
    "ModelAttempt", defaulted("local_capacity_exhausted", &cleanup::modes::ModelAttempt::local_capacity_exhausted),
    field("selection", &cleanup::modes::ModelAttempt::selection), field("role", &cleanup::modes::ModelAttempt::role),
    field("state", &cleanup::modes::ModelAttempt::state),
    field("elapsed_ms", &cleanup::modes::ModelAttempt::elapsed_ms),
    defaulted("started_after_ms", &cleanup::modes::ModelAttempt::started_after_ms),
    defaulted("error", &cleanup::modes::ModelAttempt::error),
    defaulted("rejection", &cleanup::modes::ModelAttempt::rejection).omit_none(),
    defaulted("served_by", &cleanup::modes::ModelAttempt::served_by));

template <>
inline constexpr auto record_fields<cleanup::modes::Diagnostics> = record<cleanup::modes::Diagnostics>(
    "Diagnostics", defaulted("local_capacity_exhausted", &cleanup::modes::Diagnostics::local_capacity_exhausted),
    field("processing_ms", &cleanup::modes::Diagnostics::processing_ms),
    defaulted("first_response_ms", &cleanup::modes::Diagnostics::first_response_ms),
    defaulted("response_complete_ms", &cleanup::modes::Diagnostics::response_complete_ms),
    defaulted("input_tokens", &cleanup::modes::Diagnostics::input_tokens),
    defaulted("output_tokens", &cleanup::modes::Diagnostics::output_tokens),
    defaulted("thought_tokens", &cleanup::modes::Diagnostics::thought_tokens),
    field("reused_draft", &cleanup::modes::Diagnostics::reused_draft),
    defaulted("prepared_at_release", &cleanup::modes::Diagnostics::prepared_at_release),
    defaulted("served_by", &cleanup::modes::Diagnostics::served_by),
    defaulted("fallback_used", &cleanup::modes::Diagnostics::fallback_used),
    defaulted("fallback_attempted", &cleanup::modes::Diagnostics::fallback_attempted),
    defaulted("original_used", &cleanup::modes::Diagnostics::original_used),
    defaulted("original_reason", &cleanup::modes::Diagnostics::original_reason),
    defaulted("original_sentences", &cleanup::modes::Diagnostics::original_sentences).omit_default(),
    defaulted("selected_model", &cleanup::modes::Diagnostics::selected_model),
    defaulted("model_attempts", &cleanup::modes::Diagnostics::model_attempts),
    defaulted("rejection", &cleanup::modes::Diagnostics::rejection).omit_none(),
    defaulted("delivery", &cleanup::modes::Diagnostics::delivery));

template <>
inline constexpr auto record_fields<cleanup::modes::AttemptPending> =
    record<cleanup::modes::AttemptPending>("variant AttemptState::Pending").lenient();
template <>
inline constexpr auto record_fields<cleanup::modes::AttemptSucceeded> = record<cleanup::modes::AttemptSucceeded>(
    "variant AttemptState::Succeeded", field("text", &cleanup::modes::AttemptSucceeded::text))
                                                                            .lenient();
template <>
inline constexpr auto record_fields<cleanup::modes::AttemptFailed> = record<cleanup::modes::AttemptFailed>(
    "variant AttemptState::Failed", field("error", &cleanup::modes::AttemptFailed::error))
                                                                         .lenient();
template <>
inline constexpr auto tagged_enum<cleanup::modes::AttemptState> = tagged<cleanup::modes::AttemptState>(
    "state", "AttemptState", alternative<cleanup::modes::AttemptPending>("pending"),
    alternative<cleanup::modes::AttemptSucceeded>("succeeded"), alternative<cleanup::modes::AttemptFailed>("failed"));

template <>
inline constexpr auto record_fields<cleanup::modes::ProcessingAttempt> = record<cleanup::modes::ProcessingAttempt>(
    "ProcessingAttempt", field("id", &cleanup::modes::ProcessingAttempt::id),
    field("job_id", &cleanup::modes::ProcessingAttempt::job_id),
    field("created_at_ms", &cleanup::modes::ProcessingAttempt::created_at_ms),
    field("profile", &cleanup::modes::ProcessingAttempt::profile),
    field("request", &cleanup::modes::ProcessingAttempt::request),
    defaulted("request_digest", &cleanup::modes::ProcessingAttempt::request_digest).omit_none(),
    field("raw_text", &cleanup::modes::ProcessingAttempt::raw_text),
    field("input_text", &cleanup::modes::ProcessingAttempt::input_text),
    field("prompt_version", &cleanup::modes::ProcessingAttempt::prompt_version),
    field("state", &cleanup::modes::ProcessingAttempt::state),
    defaulted("diagnostics", &cleanup::modes::ProcessingAttempt::diagnostics).omit_default(),
    defaulted("glossary", &cleanup::modes::ProcessingAttempt::glossary).omit_default())
                                                                               .lenient();

template <>
inline constexpr auto record_fields<cleanup::modes::LiveProcessing> = record<cleanup::modes::LiveProcessing>(
    "LiveProcessing", field("bound", &cleanup::modes::LiveProcessing::bound),
    field("attempt", &cleanup::modes::LiveProcessing::attempt),
    field("selected_attempt", &cleanup::modes::LiveProcessing::selected_attempt),
    field("delivery", &cleanup::modes::LiveProcessing::delivery));

template <>
inline constexpr auto record_fields<cleanup::modes::CapturedMode> = record<cleanup::modes::CapturedMode>(
    "CapturedMode", field("recording_id", &cleanup::modes::CapturedMode::recording_id),
    field("profile", &cleanup::modes::CapturedMode::profile),
    field("context", &cleanup::modes::CapturedMode::context),
    defaulted("context_erased", &cleanup::modes::CapturedMode::context_erased),
    defaulted("context_pending", &cleanup::modes::CapturedMode::context_pending))
                                                                      .lenient();

template <>
inline constexpr auto record_fields<cleanup::modes::BrowserCapture> = record<cleanup::modes::BrowserCapture>(
    "BrowserCapture", field("profile", &cleanup::modes::BrowserCapture::profile));

}  // namespace json_records
