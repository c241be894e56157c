#pragma once
// Which of the user's hints go into a speech request when they do not all fit its prompt. The
// desktop stores a scope entry per recording when a capture starts (the hints found in recent
// transcripts and corrections, the hints used before in the target application, and the
// application's name and window title); the speech request for that recording selects within
// its token budget: hints named in the context first, then by the entry's ranked lists, always
// returned in the user's own order. Also the usage counts the desktop keeps per application.
#include "base/uuid.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocabulary::scope {

struct ScopeEntry {
    std::vector<std::string> primary_terms;    // a hint equal to one ranks by its position (second priority)
    std::vector<std::string> secondary_terms;  // third priority
    std::optional<std::string> context_text;   // a hint whose words occur here ranks first
    std::optional<std::string> extra_context_text;

    bool operator==(const ScopeEntry&) const = default;
};

// Recordings whose entries are kept; the oldest stored leaves first.
inline constexpr std::size_t capacity = 32;

// Stores the entry; a recording already held keeps its place in the order.
void remember(const base::Uuid& recording_id, ScopeEntry entry);
// A copy of the recording's entry, or the empty entry.
ScopeEntry lookup(const base::Uuid& recording_id);

// The words of a text: maximal runs of alphanumerics, each in full lower case. Every other
// character separates words and is dropped.
std::vector<std::string> words(std::string_view text);

// An estimate of the engines' token count: a run of letters (or of ASCII digits) of n characters
// costs ceil(n/3) when it holds a lower-case letter, else ceil(n/2); white space costs nothing and
// every other character 1.
std::size_t estimate_tokens(std::string_view text);

// True when the hint's words stand in `text_words` as one contiguous run; a hint without words
// never occurs.
bool occurs_in(const std::vector<std::string>& text_words, std::string_view hint);
// The index of the first text equal to the hint as words.
std::optional<std::size_t> position_in(const std::vector<std::string>& texts, std::string_view hint);

// All hints when their costs (estimate + 1 each) fit the budget; otherwise the hints taken in rank
// order while they fit (a hint that does not fit is passed over), returned in the user's order.
std::vector<std::string> select_hints(const std::vector<std::string>& hints, const ScopeEntry& entry,
                                      std::size_t budget);

// The hints that occur in the text, in the hints' order.
std::vector<std::string> terms_in_text(const std::vector<std::string>& hints, std::string_view text);

// Use counts per application name, per hint; both levels ordered by key bytes.
using HintUsage = std::map<std::string, std::map<std::string, std::uint32_t>>;

inline constexpr std::size_t max_terms_per_application = 64;
inline constexpr std::size_t max_applications = 32;

// Counts each listed term once more for the application (a term listed twice counts twice); keeps
// the application's 64 best terms (count, then bytes) and at most 32 applications, dropping the
// smallest total other than the one just updated. No terms: nothing changes.
void record_usage(HintUsage& usage, const std::string& application, const std::vector<std::string>& terms);
// The application's terms, highest count first, equal counts by ascending bytes.
std::vector<std::string> ranked_terms(const HintUsage& usage, const std::string& application);

}  // namespace vocabulary::scope
