// Suggestions from one correction: the word-by-word difference of what was heard and what the
// user corrected it to, the terms and mishearings it shows, and adding an accepted term to the
// dictionary under its version tag.
#include "vocabulary/learning.h"

#include "lib/words.h"
#include "vocabulary/unicode.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>

// asio allocates and frees large coroutine frames through one matching pair (aligned_alloc and
// free); g++ 12 follows the frame's operator delete only half-way and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vocabulary::learning {
namespace {

bool ends_sentence(std::int32_t c) { return c == '.' || c == '!' || c == '?' || c == ':'; }

bool is_ascii_digit(std::int32_t c) { return c >= '0' && c <= '9'; }

bool looks_like_term(const Token& word) {
    const std::string_view raw = word.raw;
    bool first = true;
    bool digit = false;
    bool letter = false;
    for (std::size_t at = 0; at < raw.size();) {
        const auto ch = unicode::next_char(raw, at);
        at = ch.end;
        const bool upper = unicode::is_uppercase(ch.code);
        if (first && upper && !word.starts_sentence) return true;
        if (!first && upper) return true;
        digit = digit || is_ascii_digit(ch.code);
        letter = letter || unicode::is_alphabetic(ch.code);
        first = false;
    }
    return digit && letter;
}

std::string joined_raw(std::span<const Token> words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word.raw;
    }
    return out;
}

struct Hunk {
    std::size_t heard_start, heard_end, corrected_start, corrected_end;
};

// The longest-common-subsequence walk over the suffix table.
std::vector<Hunk> hunks_of(const std::vector<Token>& heard, const std::vector<Token>& corrected) {
    // Words compared as small numbers: one lookup per word instead of a text comparison per cell.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    auto numbered = [&ids](const std::vector<Token>& tokens) {
        std::vector<std::uint32_t> out;
        out.reserve(tokens.size());
        for (const auto& t : tokens) out.push_back(ids.emplace(t.norm, static_cast<std::uint32_t>(ids.size())).first->second);
        return out;
    };
    const auto h = numbered(heard);
    const auto c = numbered(corrected);
    const std::size_t n = h.size();
    const std::size_t m = c.size();
    const std::size_t width = m + 1;
    std::vector<std::uint16_t> table((n + 1) * width, 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * width + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = h[i] == c[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                              : std::max(at(i + 1, j), at(i, j + 1));
    std::vector<Hunk> hunks;
    std::size_t i = 0, j = 0, hs = 0, cs = 0;
    while (i < n || j < m) {
        if (i < n && j < m && h[i] == c[j]) {
            if (i != hs || j != cs) hunks.push_back({hs, i, cs, j});
            ++i;
            ++j;
            hs = i;
            cs = j;
        } else if (j < m && i == n) {
            ++j;
        } else if (j < m) {
            if (at(i, j + 1) < at(i + 1, j)) ++i;
            else ++j;
        } else {
            ++i;
        }
    }
    if (hs != n || cs != m) hunks.push_back({hs, n, cs, m});
    return hunks;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    bool sentence = true;
    std::size_t at = 0;
    while (at < text.size()) {
        auto ch = unicode::next_char(text, at);
        if (unicode::is_white_space(ch.code)) {
            at = ch.end;
            continue;
        }
        // One piece up to the next white space, trimmed of non-alphanumerics at both ends.
        const std::size_t start = at;
        std::size_t first_alnum = std::string_view::npos, alnum_end = start;
        std::int32_t last = unicode::invalid_char;
        while (at < text.size()) {
            ch = unicode::next_char(text, at);
            if (unicode::is_white_space(ch.code)) break;
            if (unicode::is_alphanumeric(ch.code)) {
                if (first_alnum == std::string_view::npos) first_alnum = at;
                alnum_end = ch.end;
            }
            last = ch.code;
            at = ch.end;
        }
        if (first_alnum != std::string_view::npos) {
            std::string raw(text.substr(first_alnum, alnum_end - first_alnum));
            tokens.push_back({lib::words::lowercase(raw), std::move(raw), sentence});
            sentence = false;
        }
        if (ends_sentence(last)) sentence = true;
    }
    return tokens;
}

void term_candidate(std::span<const Token> words, std::vector<Suggestion>& candidates) {
    if (std::any_of(words.begin(), words.end(), looks_like_term))
        candidates.push_back(TermSuggestion{joined_raw(words)});
}

std::vector<Suggestion> find_candidates(std::string_view heard, std::string_view corrected,
                                        const std::vector<std::string>& hints, const Learning& learning) {
    const auto h = tokenize(heard);
    const auto c = tokenize(corrected);
    if (h.size() > max_compared_words || c.size() > max_compared_words) return {};
    std::vector<bool> changed(c.size(), false);
    std::vector<Suggestion> candidates;
    const std::span<const Token> heard_words(h);
    const std::span<const Token> corrected_words(c);
    for (const auto& hunk : hunks_of(h, c)) {
        for (std::size_t j = hunk.corrected_start; j < hunk.corrected_end; ++j) changed[j] = true;
        const std::size_t meant = hunk.corrected_end - hunk.corrected_start;
        const std::size_t said = hunk.heard_end - hunk.heard_start;
        if (meant < 1 || meant > 3) continue;
        const auto meant_words = corrected_words.subspan(hunk.corrected_start, meant);
        if (said >= 1 && said <= 3)
            candidates.push_back(
                MishearingSuggestion{joined_raw(heard_words.subspan(hunk.heard_start, said)), joined_raw(meant_words)});
        term_candidate(meant_words, candidates);
    }
    // Words only recapitalised: equal to a heard word once lower-cased, written differently.
    for (std::size_t j = 0; j < c.size(); ++j) {
        if (changed[j]) continue;
        const bool recapitalised =
            std::any_of(h.begin(), h.end(), [&](const Token& t) { return t.norm == c[j].norm && t.raw != c[j].raw; });
        if (recapitalised) term_candidate(corrected_words.subspan(j, 1), candidates);
    }

    std::set<std::string> known;
    for (const auto& hint : hints) known.insert(suggestion_key(TermSuggestion{hint}));
    for (const auto& m : learning.mishearings) known.insert(suggestion_key(MishearingSuggestion{m.heard, m.meant}));
    known.insert(learning.declined.begin(), learning.declined.end());
    std::vector<Suggestion> found;
    for (auto& candidate : candidates) {
        if (found.size() == max_suggestions) break;
        if (!known.insert(suggestion_key(candidate)).second) continue;
        found.push_back(std::move(candidate));
    }
    return found;
}

rt::Task<api::Result<void>> add_term(storage::VocabularyHandle vocabulary, std::string term,
                                     BetweenReadAndReplace between) {
    const std::string wanted = normalize(term);
    const std::string trimmed(unicode::trim_white_space(term));
    for (int attempt = 0; attempt < term_attempts; ++attempt) {
        auto document = co_await storage::read(vocabulary);
        if (!document) co_return base::fail(std::move(document.error()));
        std::string tag = storage::version_tag(*document);
        if (std::any_of(document->hints.begin(), document->hints.end(),
                        [&](const HintEntry& hint) { return normalize(hint.text) == wanted; }))
            co_return api::Result<void>{};
        document->hints.push_back({std::nullopt, trimmed, true});
        if (between) co_await between();
        auto replaced = co_await storage::replace(vocabulary, std::move(*document), std::move(tag));
        if (!replaced) co_return base::fail(std::move(replaced.error()));
        if (std::holds_alternative<storage::Saved>(*replaced)) co_return api::Result<void>{};
    }
    co_return base::fail(
        api::ApiError::make(api::ErrorCode::idempotency_conflict, std::string(kept_changing_message), true));
}

}  // namespace vocabulary::learning
