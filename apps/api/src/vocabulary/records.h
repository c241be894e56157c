#pragma once
// The user's dictionary in its two forms. `Vocabulary` is the plain form that travels with one
// transcription: hint texts, corrections and snippets, without identities or switches.
// `VocabularyDocument` is the stored and exchanged form (vocabulary.json, /api/v1/vocabulary):
// every entry may carry an identity and always carries its on/off switch. Both are checked here
// against the dictionary's limits; the file and the routes are vocabulary::storage's.
#include "api_error.h"
#include "base/uuid.h"
#include "json_records/descriptor.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocabulary {

// All bounds are inclusive.
inline constexpr std::size_t max_entries_per_list = 200;
inline constexpr std::size_t max_value_bytes = 8192;          // one text, UTF-8, untrimmed
inline constexpr std::size_t max_compact_bytes = 262'144;     // the whole vocabulary's compact JSON

inline constexpr std::string_view limits_message =
    "Use nonblank entries without NUL characters, at most 200 per category, 8192 UTF-8 bytes per value and 256 KiB "
    "total.";
inline constexpr std::string_view identity_message = "Each dictionary entry needs its own identity.";

// invalid_request, not retryable: a vocabulary over its limits, or a blank or NUL-holding value.
api::ApiError limits_error();
// invalid_request, not retryable: a reserved identity, or one identity on two entries.
api::ApiError identity_error();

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

    // At most 200 items per list; every value (hints, then each correction's `from` and `to`,
    // then each snippet's `phrase` and `text`) at most 8192 bytes, not blank once Unicode white
    // space is trimmed from both ends, without NUL; the compact JSON at most 262,144 bytes.
    // The limits error on the first failing step.
    api::Result<void> validate() const;

    bool operator==(const Vocabulary&) const = default;
};

struct HintEntry {
    std::optional<base::Uuid> id;
    std::string text;
    bool enabled = true;

    bool operator==(const HintEntry&) const = default;
};

struct CorrectionEntry {
    std::optional<base::Uuid> id;
    std::string from;
    std::string to;
    bool enabled = true;

    bool operator==(const CorrectionEntry&) const = default;
};

struct SnippetEntry {
    std::optional<base::Uuid> id;
    std::string phrase;
    std::string text;
    bool enabled = true;

    bool operator==(const SnippetEntry&) const = default;
};

struct VocabularyDocument {
    std::vector<HintEntry> hints;
    std::vector<CorrectionEntry> corrections;
    std::vector<SnippetEntry> snippets;

    // Disabled entries count like enabled ones. The limits of the plain form first, the limits
    // error again when the whole document's compact JSON (identities and switches
    // included) exceeds 262,144 bytes, then the identity error for an identity in the reserved
    // range or one met before in any of the three lists.
    api::Result<void> validate_identities() const;

    // Every entry of the plain form without identity and enabled, in the same order.
    static VocabularyDocument from_plain(const Vocabulary& plain);

    bool operator==(const VocabularyDocument&) const = default;
};

// The active vocabulary: the texts of the enabled entries only, in list order.
Vocabulary collect_string_pieces(const VocabularyDocument& document);

// Every entry without identity gets a fresh random one (hints, then corrections, then snippets);
// true when at least one was drawn.
bool assign_missing_ids(VocabularyDocument& document);

// Identities the program builds from small ordinal numbers for records of its own: their first
// ten bytes are 00 00 00 00 00 00 40 00 80 00. No dictionary entry may carry one.
bool is_reserved_identity(const base::Uuid& id);

// One learned recognition error: what the recogniser writes for a term, the term meant, and
// optionally when it happens.
struct Mishearing {
    std::string heard;
    std::string meant;
    std::optional<std::string> when;

    bool operator==(const Mishearing&) const = default;
};

// The terms and learned mishearings a mode's text run is given.
struct Glossary {
    std::vector<std::string> terms;
    std::vector<Mishearing> mishearings;

    bool operator==(const Glossary&) const = default;
};

// The learned vocabulary (vocabulary-learning.json): confirmed mishearings, and the keys of the
// suggestions the user declined, oldest first.
struct Learning {
    std::vector<Mishearing> mishearings;
    std::vector<std::string> declined;

    bool operator==(const Learning&) const = default;
};

struct TermSuggestion {
    std::string text;

    bool operator==(const TermSuggestion&) const = default;
};

struct MishearingSuggestion {
    std::string heard;
    std::string meant;

    bool operator==(const MishearingSuggestion&) const = default;
};

// A proposed change, tagged by `kind`: "term" adds a hint, "mishearing" learns a pair.
using Suggestion = std::variant<TermSuggestion, MishearingSuggestion>;

// The suggestion's key, kept in `declined` and used to compare suggestions: "term:" + the normal
// form of the text, or "mishearing:" + the normal forms of heard and meant joined by U+2192.
std::string suggestion_key(const Suggestion& suggestion);

// The terms of a glossary: the given terms, then each mishearing's `meant`, each trimmed of white
// space, blanks skipped, and kept only when its lower-case form was not kept before (the first
// spelling wins, in the order of first appearance).
std::vector<std::string> unique_terms(const std::vector<std::string>& terms, const std::vector<Mishearing>& mishearings);

// The glossary a mode run receives: `unique_terms` of the hints and mishearings, and the
// mishearings unchanged.
Glossary collect_unique_strings(const std::vector<std::string>& hints, const std::vector<Mishearing>& mishearings);

// Every entry carrying the identity leaves the list; the others keep their order.
void remove_by_identity(std::vector<CorrectionEntry>& entries, const base::Uuid& id);
void remove_by_identity(std::vector<SnippetEntry>& entries, const base::Uuid& id);
void remove_by_identity(std::vector<HintEntry>& entries, const base::Uuid& id);
// Every element equal to the text, byte for byte, leaves the list.
void remove_text(std::vector<std::string>& texts, std::string_view text);

// PUT /api/v1/vocabulary/learning.
struct Pairs {
    std::vector<Mishearing> mishearings;
};

// POST /api/v1/vocabulary/suggestions.
struct SuggestRequest {
    std::string heard;
    std::string corrected;
};

// POST /api/v1/vocabulary/suggestions/decision.
struct Decision {
    Suggestion suggestion;
    bool accept = false;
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

// `id` absent or null reads as none; none is written as no key at all. Every other key is
// required, `enabled` too.
template <>
inline constexpr auto record_fields<vocabulary::HintEntry> =
    record<vocabulary::HintEntry>("HintEntry", field("id", &vocabulary::HintEntry::id).omit_none(),
                                  field("text", &vocabulary::HintEntry::text),
                                  field("enabled", &vocabulary::HintEntry::enabled));

template <>
inline constexpr auto record_fields<vocabulary::CorrectionEntry> = record<vocabulary::CorrectionEntry>(
    "CorrectionEntry", field("id", &vocabulary::CorrectionEntry::id).omit_none(),
    field("from", &vocabulary::CorrectionEntry::from), field("to", &vocabulary::CorrectionEntry::to),
    field("enabled", &vocabulary::CorrectionEntry::enabled));

template <>
inline constexpr auto record_fields<vocabulary::SnippetEntry> = record<vocabulary::SnippetEntry>(
    "SnippetEntry", field("id", &vocabulary::SnippetEntry::id).omit_none(),
    field("phrase", &vocabulary::SnippetEntry::phrase), field("text", &vocabulary::SnippetEntry::text),
    field("enabled", &vocabulary::SnippetEntry::enabled));

// The key order is the written order, and so part of every document's version tag.
template <>
inline constexpr auto record_fields<vocabulary::VocabularyDocument> = record<vocabulary::VocabularyDocument>(
    "VocabularyDocument", field("hints", &vocabulary::VocabularyDocument::hints),
    field("corrections", &vocabulary::VocabularyDocument::corrections),
    field("snippets", &vocabulary::VocabularyDocument::snippets));

// `when` absent or null reads as none and is left out when none.
template <>
inline constexpr auto record_fields<vocabulary::Mishearing> = record<vocabulary::Mishearing>(
    "Mishearing", field("heard", &vocabulary::Mishearing::heard), field("meant", &vocabulary::Mishearing::meant),
    field("when", &vocabulary::Mishearing::when).omit_none());

// Both lists may be absent (empty) and are left out while empty; `{}` is the empty glossary.
template <>
inline constexpr auto record_fields<vocabulary::Glossary> =
    record<vocabulary::Glossary>("Glossary", defaulted("terms", &vocabulary::Glossary::terms).omit_default(),
                                 defaulted("mishearings", &vocabulary::Glossary::mishearings).omit_default());

// Both lists default to empty on reading and are always written.
template <>
inline constexpr auto record_fields<vocabulary::Learning> =
    record<vocabulary::Learning>("Learning", defaulted("mishearings", &vocabulary::Learning::mishearings),
                                 defaulted("declined", &vocabulary::Learning::declined));

template <>
inline constexpr auto record_fields<vocabulary::TermSuggestion> =
    record<vocabulary::TermSuggestion>("variant Suggestion::Term", field("text", &vocabulary::TermSuggestion::text));

template <>
inline constexpr auto record_fields<vocabulary::MishearingSuggestion> = record<vocabulary::MishearingSuggestion>(
    "variant Suggestion::Mishearing", field("heard", &vocabulary::MishearingSuggestion::heard),
    field("meant", &vocabulary::MishearingSuggestion::meant));

template <>
inline constexpr auto tagged_enum<vocabulary::Suggestion> =
    tagged<vocabulary::Suggestion>(
        "kind", "Suggestion", alternative<vocabulary::TermSuggestion>("term"),
        alternative<vocabulary::MishearingSuggestion>("mishearing"));

template <>
inline constexpr auto record_fields<vocabulary::Pairs> =
    record<vocabulary::Pairs>("Pairs", field("mishearings", &vocabulary::Pairs::mishearings));

template <>
inline constexpr auto record_fields<vocabulary::SuggestRequest> = record<vocabulary::SuggestRequest>(
    "SuggestRequest", field("heard", &vocabulary::SuggestRequest::heard),
    field("corrected", &vocabulary::SuggestRequest::corrected));

template <>
inline constexpr auto record_fields<vocabulary::Decision> = record<vocabulary::Decision>(
    "Decision", field("suggestion", &vocabulary::Decision::suggestion), field("accept", &vocabulary::Decision::accept));

}  // namespace json_records
