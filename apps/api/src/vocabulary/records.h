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

}  // namespace json_records
