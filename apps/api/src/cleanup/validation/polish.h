#pragma once
// Whether a text model's rewrite of a span may take the place of the span as it was spoken, and the
// acceptance of a model answer that is one plain text. Pure: a rejection is a reason word.
#include "api_error.h"
#include "cleanup/validation/settings.h"
#include "json_records/descriptor.h"

#include <optional>
#include <string>
#include <string_view>

namespace cleanup::validation::polish {

// The first check that failed: "empty", "script", "length", "anchors", "negation", "cues",
// "grounding" or "speaker"; none accepts. The order of the texts matters.
std::optional<std::string_view> rejection_reason(std::string_view source, std::string_view polished,
                                                 const Formatting& formatting, PolishCheck polish_check);

inline constexpr std::string_view invalid_result_message = "The text model returned an invalid result. Original text is retained.";
inline constexpr std::string_view empty_or_excessive_message = "The text model returned empty or excessive output.";
inline constexpr std::size_t max_model_text_bytes = 400'000;

// The reply read as the record `Text` (an object with the one string member `text`, or the same
// record as a one-element array), not blank, without NUL and at most 400,000 bytes; returned
// untrimmed. Both failures are invalid_provider_response, retryable.
api::Result<std::string> check_model_text(std::string_view reply);

// The answer of a text model whose whole output is one text.
struct Text {
    std::string text;

    bool operator==(const Text&) const = default;
};

}  // namespace cleanup::validation::polish

namespace json_records {

template <>
inline constexpr auto record_fields<cleanup::validation::polish::Text> =
    record<cleanup::validation::polish::Text>("Text", field("text", &cleanup::validation::polish::Text::text));

}  // namespace json_records
