#include "cleanup/validation/comparison.h"

#include "cleanup/validation/lemma.h"

#include <algorithm>
#include <unordered_set>

namespace cleanup::validation {
namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_number(std::string_view entry) { return entry.starts_with("n:"); }

bool opens_sentence(const std::vector<std::string>& gaps, std::size_t i) {
    return i == 0 || gaps[i].find_first_of("\n!.?") != std::string::npos;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1,000 or 12,345,678.5 (after the sign): one to three digits, then groups of exactly three.
bool validly_grouped(std::string_view integer, std::string_view fraction, bool has_fraction) {
    if (has_fraction && !all_digits(fraction)) return false;
    const auto first = integer.find(',');
    const auto lead = integer.substr(0, first);
    if (lead.empty() || lead.size() > 3 || !all_digits(lead)) return false;
    auto rest = integer.substr(first + 1);
    while (true) {
        const auto comma = rest.find(',');
        const auto group = rest.substr(0, comma);
        if (group.size() != 3 || !all_digits(group)) return false;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

std::string ungrouped(const std::string& entry, bool strict) {
    if (strict) return entry;
    const std::string_view payload = std::string_view(entry).substr(2);
    const auto dot = payload.find('.');
    auto integer = payload.substr(0, dot);
    const auto fraction = dot == std::string_view::npos ? std::string_view() : payload.substr(dot + 1);
    integer.remove_prefix(std::min(integer.find_first_not_of("+-"), integer.size()));
    if (integer.find(',') == std::string_view::npos) return entry;
    if (!validly_grouped(integer, fraction, dot != std::string_view::npos)) return entry;
    std::string out = "n:";
    for (const char c : payload)
        if (c != ',') out += c;
    return out;
}

constexpr std::array<std::string_view, 21> small_numbers = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
};

constexpr std::array<std::string_view, 20> sentence_openers = {
    "i", "we", "he", "it", "so", "no", "i'm", "you", "she", "why", "how", "but", "they", "it's", "that", "this", "what",
    "wait", "okay", "let's",
};

constexpr std::array<std::string_view, 17> determiners = {
    "the", "any", "new", "old", "this", "that", "each", "last", "next", "same", "which", "every", "other", "first",
    "right", "wrong", "another",
};

bool is_correction_marker(std::string_view entry) {
    return entry == "w:sorry" || entry == "w:actually" || entry == "w:סליחה" || entry == "w:בעצם";
}

}  // namespace

// Judged on the list as it is given: a "one" never decides the fate of the next one.
ComparisonList without_determiner_ones(ComparisonList list) {
    std::vector<bool> drop(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) drop[i] = is_determiner_one(list, i);
    ComparisonList kept;
    kept.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(list[i]));
    return kept;
}

bool is_negation_word(std::string_view payload) { return listed(NEGATION_WORDS, payload); }

bool number_words(std::string_view payload, bool with_hedges) {
    static const std::unordered_set<std::string_view> numbers(NUMBER_WORDS.begin(), NUMBER_WORDS.end());
    if (numbers.contains(payload)) return true;
    return with_hedges && (listed(NEGATION_WORDS, payload) || listed(HEDGE_WORDS, payload));
}

bool is_interjection_no(const std::vector<std::string>& tokens, const std::vector<std::string>& gaps, std::size_t i) {
    if (i >= tokens.size() || tokens[i] != "w:no") return false;
    if (!opens_sentence(gaps, i)) return false;
    if (gaps[i + 1].find_first_of(",.?!") != std::string::npos) return true;
    if (i + 1 >= tokens.size()) return false;
    const std::string_view next = tokens[i + 1];
    if (!next.starts_with("w:")) return false;
    return listed(sentence_openers, next.substr(2));
}

bool is_determiner_one(const ComparisonList& list, std::size_t i) {
    if (i == 0 || i >= list.size() || list[i] != "w:one") return false;
    const std::string_view before = list[i - 1];
    return before.starts_with("w:") && listed(determiners, before.substr(2));
}

ComparisonList expand_contractions(ComparisonList list) {
    ComparisonList out;
    out.reserve(list.size());
    for (auto& entry : list) {
        const PronounContraction* row = nullptr;
        if (entry.starts_with("w:"))
            for (const auto& r : PRONOUN_CONTRACTIONS)
                if (std::string_view(entry).substr(2) == r.word) row = &r;
        if (!row) {
            out.push_back(std::move(entry));
            continue;
        }
        for (const auto word : row->becomes) out.push_back("w:" + std::string(word));
    }
    return out;
}

// A marker between two values of one kind drops the first value and the marker. Read as a stack:
// the kept prefix ends with the value before the marker, and the value after it takes that place.
// Resuming at max(e - 1, 1) only re-reads that value, which is never a marker, so the walk simply
// goes on after it; chains therefore resolve to their last value.
ComparisonList apply_spoken_corrections(ComparisonList list) {
    ComparisonList out;
    out.reserve(list.size());
    const std::size_t n = list.size();
    std::size_t j = 0;
    while (j < n) {
        if (!out.empty() && j + 1 < n && is_correction_marker(list[j]) && is_correctable(out.back()) &&
            is_correctable(list[j + 1]) && is_number(out.back()) == is_number(list[j + 1])) {
            out.back() = std::move(list[j + 1]);
            j += 2;
            continue;
        }
        out.push_back(std::move(list[j]));
        ++j;
    }
    return out;
}

ComparisonList collapse_repeats(ComparisonList list) {
    ComparisonList out;
    out.reserve(list.size());
    const std::size_t n = list.size();
    std::size_t i = 0;
    while (i < n) {
        bool skipped = false;
        for (std::size_t g = 8; g >= 1; --g) {
            if (out.size() < g || i + g > n) continue;
            if (std::equal(out.end() - static_cast<std::ptrdiff_t>(g), out.end(), list.begin() + static_cast<std::ptrdiff_t>(i))) {
                i += g;
                skipped = true;
                break;
            }
        }
        if (!skipped) out.push_back(std::move(list[i++]));
    }
    return out;
}

ComparisonList normalize_numbers(ComparisonList list, bool strict) {
    ComparisonList out;
    out.reserve(list.size());
    const std::size_t n = list.size();
    std::size_t i = 0;
    while (i < n) {
        std::string entry = std::move(list[i]);
        if (is_number(entry)) entry = ungrouped(entry, strict);
        if (entry.starts_with("w:") && entry.ends_with("'s")) {
            const auto base = std::string_view(entry).substr(2, entry.size() - 4);
            if (number_words(base, true)) entry = "w:" + std::string(base);
        }
        if (entry.starts_with("w:")) {
            const auto at = std::find(small_numbers.begin(), small_numbers.end(), std::string_view(entry).substr(2));
            if (at != small_numbers.end()) entry = "n:" + std::to_string(at - small_numbers.begin());
        }
        const bool number = is_number(entry);
        out.push_back(std::move(entry));
        if (number && i + 2 < n && (list[i + 1] == "w:a" || list[i + 1] == "w:p") && list[i + 2] == "w:m") {
            out.push_back(list[i + 1] == "w:a" ? "w:am" : "w:pm");
            i += 3;
            continue;
        }
        ++i;
    }
    return out;
}

ComparisonList source_words(const TokenizedText& source, bool self_corrections, bool strict) {
    ComparisonList list;
    list.reserve(source.tokens.size());
    for (std::size_t i = 0; i < source.tokens.size(); ++i)
        if (strict || !is_interjection_no(source.tokens, source.gaps, i)) list.push_back(source.tokens[i]);
    list = expand_contractions(std::move(list));
    if (self_corrections) list = apply_spoken_corrections(std::move(list));
    if (!strict) list = without_determiner_ones(std::move(list));
    return normalize_numbers(collapse_repeats(std::move(list)), strict);
}

ComparisonList polished_words(const TokenizedText& polished, const Formatting& formatting, bool strict) {
    ComparisonList list;
    list.reserve(polished.tokens.size());
    const auto& tokens = polished.tokens;
    const auto& gaps = polished.gaps;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const bool list_number = formatting.lists && is_number(tokens[i]) &&
                                 (i == 0 || gaps[i].find('\n') != std::string::npos) && !gaps[i + 1].empty() &&
                                 (gaps[i + 1].front() == ')' || gaps[i + 1].front() == '.');
        if (list_number) continue;
        if (!strict && is_interjection_no(tokens, gaps, i)) continue;
        list.push_back(tokens[i]);
    }
    list = expand_contractions(std::move(list));
    if (!strict) list = without_determiner_ones(std::move(list));
    return normalize_numbers(collapse_repeats(std::move(list)), strict);
}

}  // namespace cleanup::validation
