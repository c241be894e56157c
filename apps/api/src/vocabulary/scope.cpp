#include "vocabulary/scope.h"

#include "lib/words.h"
#include "vocabulary/unicode.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>

namespace vocabulary::scope {
namespace {

struct ScopeTable {
    std::mutex mutex;
    std::map<base::Uuid, ScopeEntry> entries;
    std::deque<base::Uuid> order;  // first stored first
};

ScopeTable& table() {
    static ScopeTable instance;
    return instance;
}

bool words_contain(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
    if (needle.empty() || needle.size() > haystack.size()) return false;
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::size_t ceil_div(std::size_t n, std::size_t d) { return (n + d - 1) / d; }

bool better_term(const std::pair<std::string, std::uint32_t>& a, const std::pair<std::string, std::uint32_t>& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
}

}  // namespace

void remember(const base::Uuid& recording_id, ScopeEntry entry) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto [it, inserted] = t.entries.insert_or_assign(recording_id, std::move(entry));
    if (!inserted) return;
    t.order.push_back(recording_id);
    while (t.order.size() > capacity) {
        t.entries.erase(t.order.front());
        t.order.pop_front();
    }
}

ScopeEntry lookup(const base::Uuid& recording_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto found = t.entries.find(recording_id);
    return found == t.entries.end() ? ScopeEntry{} : found->second;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at <= text.size();) {
        const bool end = at == text.size();
        const auto ch = end ? unicode::Char{} : unicode::next_char(text, at);
        const bool alnum = !end && unicode::is_alphanumeric(ch.code);
        if (alnum && start == std::string_view::npos) start = at;
        if (!alnum && start != std::string_view::npos) {
            out.push_back(lib::words::lowercase(text.substr(start, at - start)));
            start = std::string_view::npos;
        }
        if (end) break;
        at = ch.end;
    }
    return out;
}

std::size_t estimate_tokens(std::string_view text) {
    enum class Run { none, letters, digits };
    std::size_t total = 0;
    Run run = Run::none;
    std::size_t length = 0;
    bool lower = false;
    auto close = [&] {
        if (run != Run::none) total += ceil_div(length, lower ? 3 : 2);
        run = Run::none;
        length = 0;
        lower = false;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto ch = unicode::next_char(text, at);
        at = ch.end;
        const Run kind = unicode::is_alphabetic(ch.code)            ? Run::letters
                         : (ch.code >= '0' && ch.code <= '9') ? Run::digits
                                                                    : Run::none;
        if (kind != run) close();
        if (kind == Run::none) {
            if (!unicode::is_white_space(ch.code)) ++total;
            continue;
        }
        run = kind;
        ++length;
        lower = lower || unicode::is_lowercase(ch.code);
    }
    close();
    return total;
}

bool occurs_in(const std::vector<std::string>& text_words, std::string_view hint) {
    return words_contain(text_words, words(hint));
}

std::optional<std::size_t> position_in(const std::vector<std::string>& texts, std::string_view hint) {
    const auto wanted = words(hint);
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (words(texts[i]) == wanted) return i;
    return std::nullopt;
}

std::vector<std::string> select_hints(const std::vector<std::string>& hints, const ScopeEntry& entry,
                                      std::size_t budget) {
    std::vector<std::size_t> costs;
    costs.reserve(hints.size());
    std::size_t total = 0;
    for (const auto& hint : hints) {
        costs.push_back(estimate_tokens(hint) + 1);
        total += costs.back();
    }
    if (total <= budget) return hints;

    std::vector<std::string> context;
    if (entry.context_text) context = words(*entry.context_text);
    if (entry.extra_context_text) {
        auto extra = words(*entry.extra_context_text);
        context.insert(context.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    }
    // The ranked lists are split into words once, not once per hint.
    auto split_all = [](const std::vector<std::string>& texts) {
        std::vector<std::vector<std::string>> out;
        out.reserve(texts.size());
        for (const auto& text : texts) out.push_back(words(text));
        return out;
    };
    const auto primary = split_all(entry.primary_terms);
    const auto secondary = split_all(entry.secondary_terms);
    auto position = [](const std::vector<std::vector<std::string>>& list, const std::vector<std::string>& wanted) {
        auto found = std::find(list.begin(), list.end(), wanted);
        return found == list.end() ? std::nullopt : std::optional<std::size_t>(found - list.begin());
    };

    struct Ranked {
        int rank;
        std::size_t position;
        std::size_t index;
    };
    std::vector<Ranked> order;
    order.reserve(hints.size());
    for (std::size_t i = 0; i < hints.size(); ++i) {
        const auto hint_words = words(hints[i]);
        if (words_contain(context, hint_words)) order.push_back({0, 0, i});
        else if (auto p = position(primary, hint_words)) order.push_back({1, *p, i});
        else if (auto s = position(secondary, hint_words)) order.push_back({2, *s, i});
        else order.push_back({3, 0, i});
    }
    std::stable_sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.position != b.position) return a.position < b.position;
        return a.index < b.index;
    });
    std::vector<bool> taken(hints.size(), false);
    std::size_t used = 0;
    for (const auto& r : order) {
        if (used + costs[r.index] > budget) continue;
        used += costs[r.index];
        taken[r.index] = true;
    }
    std::vector<std::string> selected;
    for (std::size_t i = 0; i < hints.size(); ++i)
        if (taken[i]) selected.push_back(hints[i]);
    return selected;
}

std::vector<std::string> terms_in_text(const std::vector<std::string>& hints, std::string_view text) {
    const auto text_words = words(text);
    std::vector<std::string> found;
    for (const auto& hint : hints)
        if (occurs_in(text_words, hint)) found.push_back(hint);
    return found;
}

void record_usage(HintUsage& usage, const std::string& application, const std::vector<std::string>& terms) {
    if (terms.empty()) return;
    auto& counts = usage[application];
    for (const auto& term : terms) {
        auto& count = counts[term];
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    }
    if (counts.size() > max_terms_per_application) {
        std::vector<std::pair<std::string, std::uint32_t>> ranked(counts.begin(), counts.end());
        std::sort(ranked.begin(), ranked.end(), better_term);
        ranked.resize(max_terms_per_application);
        counts = std::map<std::string, std::uint32_t>(ranked.begin(), ranked.end());
    }
    while (usage.size() > max_applications) {
        auto smallest = usage.end();
        std::uint64_t smallest_total = 0;
        for (auto it = usage.begin(); it != usage.end(); ++it) {
            if (it->first == application) continue;
            const std::uint64_t sum = std::accumulate(it->second.begin(), it->second.end(), std::uint64_t{0},
                                                      [](std::uint64_t s, const auto& entry) { return s + entry.second; });
            // Keys are visited in ascending order, so the first of equal totals stays chosen.
            if (smallest == usage.end() || sum < smallest_total) {
                smallest = it;
                smallest_total = sum;
            }
        }
        usage.erase(smallest);
    }
}

std::vector<std::string> ranked_terms(const HintUsage& usage, const std::string& application) {
    auto found = usage.find(application);
    if (found == usage.end()) return {};
    std::vector<std::pair<std::string, std::uint32_t>> ranked(found->second.begin(), found->second.end());
    std::stable_sort(ranked.begin(), ranked.end(), better_term);
    std::vector<std::string> terms;
    terms.reserve(ranked.size());
    for (auto& [term, count] : ranked) terms.push_back(std::move(term));
    return terms;
}

}  // namespace vocabulary::scope
