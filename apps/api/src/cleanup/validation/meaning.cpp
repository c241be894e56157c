#include "cleanup/validation/meaning.h"

#include "cleanup/validation/lemma.h"
#include "lib/words.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

namespace cleanup::validation {
namespace {

bool skipped_in_scope(std::string_view entry) {
    return entry == "w:a" || entry == "w:an" || entry == "w:to" || entry == "w:the";
}

// Equal, or both at least five characters long with the same first four characters.
bool lemmas_match(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto ca = lib::words::decode(a);
    const auto cb = lib::words::decode(b);
    return ca.size() >= 5 && cb.size() >= 5 && std::equal(ca.begin(), ca.begin() + 4, cb.begin());
}

bool is_cue_marker(std::string_view token) {
    if (!token.starts_with("w:")) return false;
    const auto payload = token.substr(2);
    return is_negation_word(payload) ||
           std::find(CUE_MARKER_WORDS.begin(), CUE_MARKER_WORDS.end(), payload) != CUE_MARKER_WORDS.end();
}

bool occurs_in(const std::vector<std::string>& tokens, const std::vector<std::string>& phrase) {
    if (phrase.size() > tokens.size()) return false;
    for (std::size_t q = 0; q + phrase.size() <= tokens.size(); ++q)
        if (std::equal(phrase.begin(), phrase.end(), tokens.begin() + static_cast<std::ptrdiff_t>(q))) return true;
    return false;
}

struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
        const std::size_t a = std::hash<std::string_view>{}(p.first);
        return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// The rewrite's gaps by the cue characters they hold and by their neighbouring tokens, so that the
// place of every phrase occurrence is one look-up instead of a scan of all gaps.
class GapIndex {
public:
    explicit GapIndex(const TokenizedText& rewrite) {
        const auto& tokens = rewrite.tokens;
        for (std::size_t h = 0; h < rewrite.gaps.size(); ++h) {
            const CueMask mask = cue_characters(rewrite.gaps[h]);
            for (std::size_t b = 0; b < bits; ++b) {
                if (!(mask & (CueMask{1} << b))) continue;
                any_[b] = true;
                if (h < tokens.size()) right_[b].insert(tokens[h]);
                if (h >= 1) left_[b].insert(tokens[h - 1]);
                if (h >= 1 && h < tokens.size()) both_[b].insert({tokens[h - 1], tokens[h]});
            }
        }
    }

    // A gap holding one of `characters` after `left` and before `right` (none: that side is free).
    bool fits(CueMask characters, std::optional<std::string_view> left, std::optional<std::string_view> right) const {
        for (std::size_t b = 0; b < bits; ++b) {
            if (!(characters & (CueMask{1} << b))) continue;
            if (left && right) {
                if (both_[b].contains({*left, *right})) return true;
            } else if (left) {
                if (left_[b].contains(*left)) return true;
            } else if (right) {
                if (right_[b].contains(*right)) return true;
            } else if (any_[b]) {
                return true;
            }
        }
        return false;
    }

private:
    static constexpr std::size_t bits = 15;
    std::array<bool, bits> any_{};
    std::array<std::unordered_set<std::string_view>, bits> left_, right_;
    std::array<std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash>, bits> both_;
};

}  // namespace

std::vector<NegationOccurrence> negation_occurrences(const ComparisonList& list, std::size_t window) {
    std::vector<NegationOccurrence> out;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string_view entry = list[k];
        if (!entry.starts_with("w:") || !is_negation_word(entry.substr(2))) continue;
        NegationOccurrence occurrence{std::string(entry.substr(2)), {}};
        for (std::size_t j = k + 1; j < list.size() && occurrence.scope.size() < window; ++j)
            if (!skipped_in_scope(list[j])) occurrence.scope.push_back(lemma(list[j]));
        out.push_back(std::move(occurrence));
    }
    return out;
}

bool negation_balanced(const ComparisonList& source, const ComparisonList& polished) {
    const auto a = negation_occurrences(source, 2);
    const auto b = negation_occurrences(polished, 3);
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].scope.empty()) {
            if (!b[k].scope.empty()) return false;
            continue;
        }
        if (b[k].scope.empty()) return false;
        bool matched = false;
        for (const auto& x : a[k].scope)
            for (const auto& y : b[k].scope) matched = matched || lemmas_match(x, y);
        if (!matched) return false;
    }
    return true;
}

bool negation_strict(const ComparisonList& source, const ComparisonList& polished) {
    const auto a = negation_occurrences(source, 1);
    const auto b = negation_occurrences(polished, 3);
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].word != b[k].word) return false;
        if (a[k].scope.empty()) {
            if (!b[k].scope.empty()) return false;
            continue;
        }
        if (std::find(b[k].scope.begin(), b[k].scope.end(), a[k].scope.front()) == b[k].scope.end()) return false;
    }
    return true;
}

bool cue_window_check(const std::vector<std::string>& source, const TokenizedText& polished, bool spoken_punctuation) {
    const auto& index = phrase_index();
    // Whether a row's phrase occurs as words anywhere in the rewrite does not depend on the
    // occurrence: it is decided once per row, when the row first occurs in the source.
    std::array<std::optional<bool>, SPOKEN_PUNCTUATION.size()> kept_as_words;
    std::optional<GapIndex> gaps;
    const std::size_t n = source.size();
    for (std::size_t p = 0; p < n; ++p) {
        if (!source[p].starts_with("w:")) continue;
        for (const auto* row : index.starting_with(source[p])) {
            const std::size_t length = row->tokens.size();
            if (p + length > n ||
                !std::equal(row->tokens.begin(), row->tokens.end(), source.begin() + static_cast<std::ptrdiff_t>(p)))
                continue;
            auto& kept = kept_as_words[row->index];
            if (!kept) kept = occurs_in(polished.tokens, row->tokens);
            if (*kept) continue;
            for (std::size_t back = 1; back <= 4 && back <= p; ++back)
                if (is_cue_marker(source[p - back])) return false;
            if (!spoken_punctuation) return false;
            if (!gaps) gaps.emplace(polished);
            const auto left = p == 0 ? std::nullopt : std::optional<std::string_view>(source[p - 1]);
            const auto right = p + length == n ? std::nullopt : std::optional<std::string_view>(source[p + length]);
            if (!gaps->fits(row->characters, left, right)) return false;
        }
    }
    return true;
}

std::vector<std::string> grounding_lemmas(const ComparisonList& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) {
        if (!entry.starts_with("w:")) continue;
        const auto payload = std::string_view(entry).substr(2);
        if (std::find(GROUNDING_STOP_WORDS.begin(), GROUNDING_STOP_WORDS.end(), payload) != GROUNDING_STOP_WORDS.end())
            continue;
        out.push_back(lemma(entry));
    }
    return out;
}

bool has_first_person(const ComparisonList& list) {
    return std::any_of(list.begin(), list.end(), [](const std::string& e) { return e == "w:i" || e == "w:אני"; });
}

}  // namespace cleanup::validation
