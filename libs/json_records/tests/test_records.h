#pragma once
// Small records that exercise every rule of the codec; the real records live with their owners.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_records/envelope.h"
#include "json_records/records.h"
#include "json_records/value_tree.h"

namespace json_records_test {

using base::Uuid;
using json_records::alternative;
using json_records::defaulted;
using json_records::field;
using json_records::record;
using json_records::tagged;
using json_records::words;

enum class TextLanguage : std::uint8_t { en, he };
enum class InputLanguage : std::uint8_t { en, he, mixed };
enum class Stage : std::uint8_t { capture, upload, asr };
enum class PolishCheck : std::uint8_t { strict, balanced, off };

// Required, optional and required again: the shape of a stored hint.
struct HintEntry {
    std::optional<Uuid> id;
    std::string text;
    bool enabled = false;
};

struct Numbers {
    std::uint32_t small = 0;
    std::uint64_t big = 0;
    std::int64_t signed_value = 0;
    double real = 0;
};

// Two required keys, then two lists that may be left out.
struct Model {
    std::string provider;
    std::string model;
    std::vector<std::string> only_hosts;
    std::vector<std::string> ignore_hosts;
};

// A defaulted key before a required one.
struct Stamp {
    std::uint64_t count = 0;
    std::string label;
};

// Skips undeclared keys.
struct Preset {
    std::string id;
    std::string label;
};

struct NoFields {};

struct Collections {
    std::vector<InputLanguage> languages;
    std::set<Uuid> ids;
    std::map<std::string, std::uint64_t> counts;
    std::map<Uuid, std::string> names;
    std::map<Stage, std::uint64_t> stages_ms;
};

struct Free {
    nlohmann::json value;
    std::optional<nlohmann::json> extra;
};

struct ApiError {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<std::uint64_t> retry_after_ms;  // left out when none
};

struct Profile {
    std::string name;
    std::optional<std::uint64_t> fallback_after_ms;  // written as null when none
    PolishCheck polish_check = PolishCheck::balanced;  // left out when balanced
};

struct Preserve {};
struct Translate {
    TextLanguage language = TextLanguage::en;
};
using OutputLanguage = std::variant<Preserve, Translate>;

struct Transcript {
    std::string raw_text;
    InputLanguage input_language = InputLanguage::en;
    OutputLanguage output_language;
    std::optional<double> confidence;
};

struct Queued {};
struct Transcribing {};
struct Succeeded {
    Transcript result;
};
struct Failed {
    ApiError error;
};
using JobStatus = std::variant<Queued, Transcribing, Succeeded, Failed>;

struct Job {
    Uuid id;
    JobStatus status;
};

// A unit variant that ignores other keys, and a lenient data variant.
struct Pending {};
struct Done {
    std::string text;
};
using AttemptState = std::variant<Pending, Done>;

struct Attempt {
    AttemptState state;
};

struct Vocabulary {
    std::vector<HintEntry> hints;
};

struct Start {
    bool acknowledge_paid = false;
};

}  // namespace json_records_test

namespace json_records {

using namespace json_records_test;

template <>
inline constexpr auto enum_words<TextLanguage> = words("TextLanguage", {"en", "he"});
template <>
inline constexpr auto enum_words<InputLanguage> = words("InputLanguage", {"en", "he", "mixed"});
template <>
inline constexpr auto enum_words<Stage> = words("Stage", {"capture", "upload", "asr"});
template <>
inline constexpr auto enum_words<PolishCheck> = words("PolishCheck", {"strict", "balanced", "off"});

template <>
inline constexpr auto record_fields<HintEntry> = record<HintEntry>(
    "HintEntry", field("id", &HintEntry::id), field("text", &HintEntry::text), field("enabled", &HintEntry::enabled));

template <>
inline constexpr auto record_fields<Numbers> =
    record<Numbers>("Numbers", field("small", &Numbers::small), field("big", &Numbers::big),
                    field("signed", &Numbers::signed_value), field("real", &Numbers::real));

template <>
inline constexpr auto record_fields<Model> =
    record<Model>("Model", field("provider", &Model::provider), field("model", &Model::model),
                  defaulted("only_hosts", &Model::only_hosts), defaulted("ignore_hosts", &Model::ignore_hosts));

template <>
inline constexpr auto record_fields<Stamp> =
    record<Stamp>("Stamp", defaulted("count", &Stamp::count, std::uint64_t{7}), field("label", &Stamp::label));

template <>
inline constexpr auto record_fields<Preset> =
    record<Preset>("Preset", field("id", &Preset::id), field("label", &Preset::label)).lenient();

template <>
inline constexpr auto record_fields<NoFields> = record<NoFields>("NoFields");

template <>
inline constexpr auto record_fields<Collections> = record<Collections>(
    "Collections", defaulted("languages", &Collections::languages), defaulted("ids", &Collections::ids),
    defaulted("counts", &Collections::counts), defaulted("names", &Collections::names),
    defaulted("stages_ms", &Collections::stages_ms));

template <>
inline constexpr auto record_fields<Free> =
    record<Free>("Free", field("value", &Free::value), field("extra", &Free::extra));

template <>
inline constexpr auto record_fields<ApiError> =
    record<ApiError>("ApiError", field("code", &ApiError::code), field("message", &ApiError::message),
                     field("retryable", &ApiError::retryable),
                     field("retry_after_ms", &ApiError::retry_after_ms).omit_none());

template <>
inline constexpr auto record_fields<Profile> = record<Profile>(
    "Profile", field("name", &Profile::name), field("fallback_after_ms", &Profile::fallback_after_ms),
    defaulted("polish_check", &Profile::polish_check, PolishCheck::balanced).omit_default());

template <>
inline constexpr auto record_fields<Translate> =
    record<Translate>("variant OutputLanguage::Translate", field("language", &Translate::language));
template <>
inline constexpr auto tagged_enum<OutputLanguage> =
    tagged<OutputLanguage>("mode", "OutputLanguage", alternative<Preserve>("preserve"), alternative<Translate>("translate"));

template <>
inline constexpr auto record_fields<Transcript> = record<Transcript>(
    "Transcript", field("raw_text", &Transcript::raw_text), field("input_language", &Transcript::input_language),
    field("output_language", &Transcript::output_language), field("confidence", &Transcript::confidence).omit_none());

template <>
inline constexpr auto record_fields<Succeeded> =
    record<Succeeded>("variant JobStatus::Succeeded", field("result", &Succeeded::result));
template <>
inline constexpr auto record_fields<Failed> =
    record<Failed>("variant JobStatus::Failed", field("error", &Failed::error));
template <>
inline constexpr auto tagged_enum<JobStatus> =
    tagged<JobStatus>("state", "JobStatus", alternative<Queued>("queued"), alternative<Transcribing>("transcribing"),
                      alternative<Succeeded>("succeeded"), alternative<Failed>("failed"));

template <>
inline constexpr auto record_fields<Job> = record<Job>("Job", field("id", &Job::id), field("status", &Job::status));

template <>
inline constexpr auto record_fields<Pending> = record<Pending>("variant AttemptState::Pending").lenient();
template <>
inline constexpr auto record_fields<Done> =
    record<Done>("variant AttemptState::Done", field("text", &Done::text)).lenient();
template <>
inline constexpr auto tagged_enum<AttemptState> =
    tagged<AttemptState>("state", "AttemptState", alternative<Pending>("pending"), alternative<Done>("done"));

template <>
inline constexpr auto record_fields<Attempt> = record<Attempt>("Attempt", field("state", &Attempt::state));

template <>
inline constexpr auto record_fields<Start> = record<Start>("Start", field("acknowledge_paid", &Start::acknowledge_paid));

template <>
inline constexpr auto record_fields<Vocabulary> =
    record<Vocabulary>("Vocabulary", field("hints", &Vocabulary::hints));

}  // namespace json_records

namespace json_records_test {

// Reads `input` and gives the value's compact text, or "error: " and the full message.
template <class T>
std::string bytes_as(std::string_view input) {
    auto result = json_records::read_bytes<T>(input);
    return result ? json_records::to_compact(*result) : "error: " + json_records::full_message(result.error());
}

template <class T>
std::string text_as(std::string_view input) {
    auto result = json_records::read_text<T>(input);
    return result ? json_records::to_compact(*result) : "error: " + json_records::full_message(result.error());
}

template <class T>
std::string body_as(std::string_view input) {
    auto result = json_records::read_request_body<T>(input);
    return result ? json_records::to_compact(*result) : "error: " + json_records::full_message(result.error());
}

// `depth` nested arrays around `inner`.
inline std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace json_records_test
