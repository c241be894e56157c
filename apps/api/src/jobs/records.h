#pragma once
// The transcription job and everything it carries: the request that created it, its status with
// the result or the error, the retry bookkeeping and the audio-preparation figures. One job is one
// file in the jobs folder, written in the compact form of these descriptors.
#include "api_error.h"
#include "api_error_json.h"
#include "base/uuid.h"
#include "cleanup/records.h"
#include "json_records/descriptor.h"
#include "providers/records.h"
#include "vocabulary/records.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace jobs {

struct TranscriptionOptions {
    providers::ModelSelection selection;  // the speech provider and model
    providers::InputLanguage input_language = providers::InputLanguage::en;
    providers::OutputLanguage output_language;
    vocabulary::Vocabulary vocabulary;
    cleanup::CleanupPolicy cleanup;

    bool operator==(const TranscriptionOptions&) const = default;
};

struct TranscriptionRequest {
    base::Uuid recording_id;
    base::Uuid idempotency_key;  // chosen by the client; a repeat with it returns the same job
    TranscriptionOptions options;
    std::optional<base::Uuid> retry_of_job_id;

    bool operator==(const TranscriptionRequest&) const = default;
};

struct TranscriptionResult {
    providers::Transcript transcript;
    cleanup::CleanupResult cleanup;

    bool operator==(const TranscriptionResult&) const = default;
};

struct Queued {
    bool operator==(const Queued&) const = default;
};
struct Transcribing {
    bool operator==(const Transcribing&) const = default;
};
struct Succeeded {
    TranscriptionResult result;

    bool operator==(const Succeeded&) const = default;
};
struct Failed {
    api::ApiError error;

    bool operator==(const Failed&) const = default;
};
using JobStatus = std::variant<Queued, Transcribing, Succeeded, Failed>;

struct RecognitionFailure {
    std::uint64_t attempt = 0;  // attempts_started when the failure was recorded
    std::uint64_t at_ms = 0;
    api::ApiError error;

    bool operator==(const RecognitionFailure&) const = default;
};

// The empty record (all defaults) is what a job without one is treated as.
struct RecognitionRecovery {
    std::uint64_t attempts_started = 0;
    std::optional<std::uint64_t> next_retry_at_ms;
    bool waiting_for_capacity = false;
    bool canceled = false;  // once true it stays true
    std::vector<RecognitionFailure> failures;  // oldest first

    bool operator==(const RecognitionRecovery&) const = default;
};

struct AudioPreparation {
    std::uint64_t input_bytes = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t input_ms = 0;
    std::uint64_t output_ms = 0;
    std::uint64_t removed_ms = 0;
    std::uint64_t preparation_ms = 0;

    bool operator==(const AudioPreparation&) const = default;
};

struct Job {
    base::Uuid id;  // names the file; never changes
    TranscriptionRequest request;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    JobStatus status;
    std::optional<RecognitionRecovery> recovery;
    std::optional<AudioPreparation> audio_preparation;

    bool operator==(const Job&) const = default;
};

// What a caller asks the store to apply to one job: the new status and, when given, the complete
// recovery record to store (none keeps the stored one).
struct JobTransition {
    JobStatus status;
    std::optional<RecognitionRecovery> recovery;

    bool operator==(const JobTransition&) const = default;
};

// Queued and transcribing jobs hold a queue slot and wait for (or are in) an attempt.
inline bool is_active(const JobStatus& status) {
    return std::holds_alternative<Queued>(status) || std::holds_alternative<Transcribing>(status);
}
inline bool is_final(const JobStatus& status) { return !is_active(status); }

}  // namespace jobs

namespace json_records {

template <>
inline constexpr auto record_fields<jobs::TranscriptionOptions> = record<jobs::TranscriptionOptions>(
    "TranscriptionOptions", field("selection", &jobs::TranscriptionOptions::selection),
    field("input_language", &jobs::TranscriptionOptions::input_language),
    field("output_language", &jobs::TranscriptionOptions::output_language),
    field("vocabulary", &jobs::TranscriptionOptions::vocabulary),
    field("cleanup", &jobs::TranscriptionOptions::cleanup));

// `retry_of_job_id` may be left off the end of the array form and is never written as null.
template <>
inline constexpr auto record_fields<jobs::TranscriptionRequest> = record<jobs::TranscriptionRequest>(
    "TranscriptionRequest", field("recording_id", &jobs::TranscriptionRequest::recording_id),
    field("idempotency_key", &jobs::TranscriptionRequest::idempotency_key),
    field("options", &jobs::TranscriptionRequest::options),
    defaulted("retry_of_job_id", &jobs::TranscriptionRequest::retry_of_job_id).omit_none());

template <>
inline constexpr auto record_fields<jobs::TranscriptionResult> =
    record<jobs::TranscriptionResult>("TranscriptionResult", field("transcript", &jobs::TranscriptionResult::transcript),
                                      field("cleanup", &jobs::TranscriptionResult::cleanup));

template <>
inline constexpr auto record_fields<jobs::Queued> = record<jobs::Queued>("variant JobStatus::Queued");
template <>
inline constexpr auto record_fields<jobs::Transcribing> = record<jobs::Transcribing>("variant JobStatus::Transcribing");
template <>
inline constexpr auto record_fields<jobs::Succeeded> =
    record<jobs::Succeeded>("variant JobStatus::Succeeded", field("result", &jobs::Succeeded::result));
template <>
inline constexpr auto record_fields<jobs::Failed> =
    record<jobs::Failed>("variant JobStatus::Failed", field("error", &jobs::Failed::error));
template <>
inline constexpr auto tagged_enum<jobs::JobStatus> =
    tagged<jobs::JobStatus>("state", "JobStatus", alternative<jobs::Queued>("queued"),
                            alternative<jobs::Transcribing>("transcribing"), alternative<jobs::Succeeded>("succeeded"),
                            alternative<jobs::Failed>("failed"));

template <>
inline constexpr auto record_fields<jobs::RecognitionFailure> =
    record<jobs::RecognitionFailure>("RecognitionFailure", field("attempt", &jobs::RecognitionFailure::attempt),
                                     field("at_ms", &jobs::RecognitionFailure::at_ms),
                                     field("error", &jobs::RecognitionFailure::error));

// `next_retry_at_ms` is written as null when no retry is due, and the array form must hold it.
template <>
inline constexpr auto record_fields<jobs::RecognitionRecovery> = record<jobs::RecognitionRecovery>(
    "RecognitionRecovery", field("attempts_started", &jobs::RecognitionRecovery::attempts_started),
    field("next_retry_at_ms", &jobs::RecognitionRecovery::next_retry_at_ms),
    field("waiting_for_capacity", &jobs::RecognitionRecovery::waiting_for_capacity),
    field("canceled", &jobs::RecognitionRecovery::canceled),
    field("failures", &jobs::RecognitionRecovery::failures));

template <>
inline constexpr auto record_fields<jobs::AudioPreparation> = record<jobs::AudioPreparation>(
    "AudioPreparation", field("input_bytes", &jobs::AudioPreparation::input_bytes),
    field("output_bytes", &jobs::AudioPreparation::output_bytes),
    field("input_ms", &jobs::AudioPreparation::input_ms), field("output_ms", &jobs::AudioPreparation::output_ms),
    field("removed_ms", &jobs::AudioPreparation::removed_ms),
    field("preparation_ms", &jobs::AudioPreparation::preparation_ms));

// The two last keys are left out when none and may be left off the end of the array form.
template <>
inline constexpr auto record_fields<jobs::Job> = record<jobs::Job>(
    "Job", field("id", &jobs::Job::id), field("request", &jobs::Job::request),
    field("created_at_ms", &jobs::Job::created_at_ms), field("updated_at_ms", &jobs::Job::updated_at_ms),
    field("status", &jobs::Job::status), defaulted("recovery", &jobs::Job::recovery).omit_none(),
    defaulted("audio_preparation", &jobs::Job::audio_preparation).omit_none());

}  // namespace json_records
