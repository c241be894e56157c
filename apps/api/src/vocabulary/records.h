#pragma once
// The plain vocabulary that travels with one transcription: hint texts, corrections and
// snippets, without identities or switches. The stored entry form belongs to the vocabulary store.
#include "json_records/descriptor.h"

#include <string>
#include <vector>

namespace vocabulary {

struct Correction {
    std::string from;
    std::string to;

    bool operator==(const Correction&) const = default;
};

struct Snippet {
    std::string phrase;
    std::string text;

    bool operator==(const Snippet&) const = default;
};

struct Vocabulary {
    std::vector<std::string> hints;
    std::vector<Correction> corrections;
    std::vector<Snippet> snippets;

    bool operator==(const Vocabulary&) const = default;
};

}  // namespace vocabulary

namespace json_records {

template <>
inline constexpr auto record_fields<vocabulary::Correction> = record<vocabulary::Correction>(
    "Correction", field("from", &vocabulary::Correction::from), field("to", &vocabulary::Correction::to));

template <>
inline constexpr auto record_fields<vocabulary::Snippet> = record<vocabulary::Snippet>(
    "Snippet", field("phrase", &vocabulary::Snippet::phrase), field("text", &vocabulary::Snippet::text));

// All three lists are required: an absent list is refused, never read as empty.
template <>
inline constexpr auto record_fields<vocabulary::Vocabulary> =
    record<vocabulary::Vocabulary>("Vocabulary", field("hints", &vocabulary::Vocabulary::hints),
                                   field("corrections", &vocabulary::Vocabulary::corrections),
                                   field("snippets", &vocabulary::Vocabulary::snippets));

}  // namespace json_records
