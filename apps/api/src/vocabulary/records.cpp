#include "vocabulary/records.h"

#include "json_records/records.h"
#include "lib/words.h"
#include "vocabulary/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

namespace vocabulary {
namespace {

// Empty once every Unicode White_Space character is trimmed from both ends: only white space in it.
// A byte that does not start valid UTF-8 is not white space.
bool is_blank_text(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

bool value_within_limits(const std::string& value) {
    return value.size() <= max_value_bytes && !is_blank_text(value) && value.find('\0') == std::string::npos;
}

Vocabulary every_entry(const VocabularyDocument& document) {
    Vocabulary plain;
    plain.hints.reserve(document.hints.size());
    for (const auto& hint : document.hints) plain.hints.push_back(hint.text);
    plain.corrections.reserve(document.corrections.size());
    for (const auto& correction : document.corrections) plain.corrections.push_back({correction.from, correction.to});
    plain.snippets.reserve(document.snippets.size());
    for (const auto& snippet : document.snippets) plain.snippets.push_back({snippet.phrase, snippet.text});
    return plain;
}

template <class Entry>
bool identities_unique(const std::vector<Entry>& entries, std::set<base::Uuid>& seen) {
    for (const auto& entry : entries) {
        if (!entry.id) continue;
        if (is_reserved_identity(*entry.id) || !seen.insert(*entry.id).second) return false;
    }
    return true;
}

template <class Entry>
bool draw_missing(std::vector<Entry>& entries) {
    bool drawn = false;
    for (auto& entry : entries) {
        if (entry.id) continue;
        entry.id = base::Uuid::random_v4();
        drawn = true;
    }
    return drawn;
}

}  // namespace

api::ApiError limits_error() {
    return api::ApiError::make(api::ErrorCode::invalid_request, std::string(limits_message), false);
}

api::ApiError identity_error() {
    return api::ApiError::make(api::ErrorCode::invalid_request, std::string(identity_message), false);
}

bool is_reserved_identity(const base::Uuid& id) {
    static constexpr std::array<std::uint8_t, 10> prefix = {0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x80, 0x00};
    return std::equal(prefix.begin(), prefix.end(), id.bytes.begin());
}

api::Result<void> Vocabulary::validate() const {
    if (hints.size() > max_entries_per_list || corrections.size() > max_entries_per_list ||
        snippets.size() > max_entries_per_list)
        return base::fail(limits_error());
    for (const auto& hint : hints)
        if (!value_within_limits(hint)) return base::fail(limits_error());
    for (const auto& correction : corrections)
        if (!value_within_limits(correction.from) || !value_within_limits(correction.to)) return base::fail(limits_error());
    for (const auto& snippet : snippets)
        if (!value_within_limits(snippet.phrase) || !value_within_limits(snippet.text)) return base::fail(limits_error());
    if (json_records::to_compact(*this).size() > max_compact_bytes) return base::fail(limits_error());
    return {};
}

api::Result<void> VocabularyDocument::validate_identities() const {
    if (auto plain = every_entry(*this).validate(); !plain) return plain;
    if (json_records::to_compact(*this).size() > max_compact_bytes) return base::fail(limits_error());
    std::set<base::Uuid> seen;
    if (!identities_unique(hints, seen) || !identities_unique(corrections, seen) || !identities_unique(snippets, seen))
        return base::fail(identity_error());
    return {};
}

VocabularyDocument VocabularyDocument::from_plain(const Vocabulary& plain) {
    VocabularyDocument document;
    document.hints.reserve(plain.hints.size());
    for (const auto& hint : plain.hints) document.hints.push_back({std::nullopt, hint, true});
    document.corrections.reserve(plain.corrections.size());
    for (const auto& correction : plain.corrections)
        document.corrections.push_back({std::nullopt, correction.from, correction.to, true});
    document.snippets.reserve(plain.snippets.size());
    for (const auto& snippet : plain.snippets) document.snippets.push_back({std::nullopt, snippet.phrase, snippet.text, true});
    return document;
}

Vocabulary collect_string_pieces(const VocabularyDocument& document) {
    Vocabulary active;
    for (const auto& hint : document.hints)
        if (hint.enabled) active.hints.push_back(hint.text);
    for (const auto& correction : document.corrections)
        if (correction.enabled) active.corrections.push_back({correction.from, correction.to});
    for (const auto& snippet : document.snippets)
        if (snippet.enabled) active.snippets.push_back({snippet.phrase, snippet.text});
    return active;
}

bool assign_missing_ids(VocabularyDocument& document) {
    // Each list is walked in full: no short-circuit between them.
    const bool hints = draw_missing(document.hints);
    const bool corrections = draw_missing(document.corrections);
    const bool snippets = draw_missing(document.snippets);
    return hints || corrections || snippets;
}

std::vector<std::string> unique_terms(const std::vector<std::string>& terms, const std::vector<Mishearing>& mishearings) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    auto offer = [&](std::string_view text) {
        const std::string_view trimmed = unicode::trim_white_space(text);
        if (trimmed.empty()) return;
        if (seen.insert(lib::words::lowercase(trimmed)).second) kept.emplace_back(trimmed);
    };
    for (const auto& term : terms) offer(term);
    for (const auto& mishearing : mishearings) offer(mishearing.meant);
    return kept;
}

Glossary collect_unique_strings(const std::vector<std::string>& hints, const std::vector<Mishearing>& mishearings) {
    return Glossary{unique_terms(hints, mishearings), mishearings};
}

void remove_by_identity(std::vector<CorrectionEntry>& entries, const base::Uuid& id) {
    std::erase_if(entries, [&](const CorrectionEntry& e) { return e.id == id; });
}
void remove_by_identity(std::vector<SnippetEntry>& entries, const base::Uuid& id) {
    std::erase_if(entries, [&](const SnippetEntry& e) { return e.id == id; });
}
void remove_by_identity(std::vector<HintEntry>& entries, const base::Uuid& id) {
    std::erase_if(entries, [&](const HintEntry& e) { return e.id == id; });
}

void remove_text(std::vector<std::string>& texts, std::string_view text) {
    std::erase_if(texts, [&](const std::string& t) { return t == text; });
}

}  // namespace vocabulary
