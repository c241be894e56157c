// The one-pass forms of the correction rule, the number normalisation and the cue check against
// their definitions written out literally (erasing in place, scanning every gap), on generated input.
#include "cleanup/validation/comparison.h"
#include "cleanup/validation/lemma.h"
#include "cleanup/validation/meaning.h"
#include "cleanup/validation/polish.h"
#include "cleanup/validation/repair.h"
#include "lib/words.h"
#include "formatting_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>

namespace {

using validation_test::flags;
using validation_test::plain;

using namespace cleanup::validation;

bool marker(const std::string& e) { return e == "w:sorry" || e == "w:actually" || e == "w:\u05E1\u05DC\u05D9\u05D7\u05D4"; }

ComparisonList literal_corrections(ComparisonList list) {
    std::size_t e = 1;
    while (e + 1 < list.size()) {
        if (marker(list[e]) && is_correctable(list[e - 1]) && is_correctable(list[e + 1]) &&
            list[e - 1].starts_with("n:") == list[e + 1].starts_with("n:")) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(e - 1), list.begin() + static_cast<std::ptrdiff_t>(e + 1));
            e = std::max<std::size_t>(e - 1, 1);
        } else {
            ++e;
        }
    }
    return list;
}

ComparisonList literal_numbers(ComparisonList list, bool strict) {
    static const char* const small[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                                        "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                                        "eighteen", "nineteen", "twenty"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string& e = list[i];
        if (e.starts_with("n:")) {
            // The grouping rule is the one-pass function's own: only the removal while walking is checked here.
            e = normalize_numbers({e}, strict).front();
        }
        if (e.starts_with("w:") && e.ends_with("'s") && number_words(e.substr(2, e.size() - 4), true))
            e = "w:" + e.substr(2, e.size() - 4);
        for (int k = 0; k <= 20; ++k)
            if (e == std::string("w:") + small[k]) e = "n:" + std::to_string(k);
        if (e.starts_with("n:") && i + 2 < list.size() && (list[i + 1] == "w:a" || list[i + 1] == "w:p") &&
            list[i + 2] == "w:m") {
            list[i + 1] = list[i + 1] == "w:a" ? "w:am" : "w:pm";
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i + 2));
        }
    }
    return list;
}

bool literal_cues(const std::vector<std::string>& s, const TokenizedText& r, bool spoken_punctuation) {
    for (const auto& row : SPOKEN_PUNCTUATION) {
        std::vector<std::string> phrase;
        for (auto words = lib::words::scope_words(row.phrase); auto& w : words) phrase.push_back("w:" + w);
        const std::size_t l = phrase.size();
        for (std::size_t p = 0; p + l <= s.size(); ++p) {
            if (!std::equal(phrase.begin(), phrase.end(), s.begin() + static_cast<std::ptrdiff_t>(p))) continue;
            bool kept = false;
            for (std::size_t q = 0; q + l <= r.tokens.size(); ++q)
                kept = kept || std::equal(phrase.begin(), phrase.end(), r.tokens.begin() + static_cast<std::ptrdiff_t>(q));
            if (kept) continue;
            for (std::size_t back = 1; back <= 4 && back <= p; ++back) {
                const auto payload = std::string_view(s[p - back]).substr(s[p - back].starts_with("w:") ? 2 : 0);
                if (is_negation_word(payload) ||
                    std::find(CUE_MARKER_WORDS.begin(), CUE_MARKER_WORDS.end(), payload) != CUE_MARKER_WORDS.end())
                    return false;
            }
            if (!spoken_punctuation) return false;
            bool placed = false;
            for (std::size_t h = 0; h <= r.tokens.size() && !placed; ++h) {
                bool writes = false;
                for (const char32_t c : lib::words::decode(r.gaps[h])) writes = writes || row.characters.find(c) != std::u32string_view::npos;
                const bool left = p == 0 || (h >= 1 && r.tokens[h - 1] == s[p - 1]);
                const bool right = p + l == s.size() || (h < r.tokens.size() && r.tokens[h] == s[p + l]);
                placed = writes && left && right;
            }
            if (!placed) return false;
        }
    }
    return true;
}

template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

TEST(OnePassForms, MatchTheLiteralCorrectionAndNumberRules) {
    std::mt19937 random(17);
    const std::vector<std::string> correction_words = {"n:1", "n:2", "w:monday", "w:tuesday", "w:sorry", "w:actually", "w:x"};
    const std::vector<std::string> number_entries = {"n:5", "n:1,000", "n:12,34", "w:a", "w:p", "w:m", "w:five",
                                                     "w:today's", "w:twenty", "w:m", "n:-2,500.5"};
    std::size_t changed = 0;
    for (int round = 0; round < 3000; ++round) {
        ComparisonList list;
        const auto n = std::uniform_int_distribution<int>(0, 14)(random);
        for (int k = 0; k < n; ++k) list.push_back(pick(random, correction_words));
        const auto corrected = apply_spoken_corrections(list);
        ASSERT_EQ(corrected, literal_corrections(list)) << ::testing::PrintToString(list);
        changed += corrected != list ? 1 : 0;
        ComparisonList numbers;
        for (int k = 0; k < n; ++k) numbers.push_back(pick(random, number_entries));
        for (const bool strict : {false, true})
            ASSERT_EQ(normalize_numbers(numbers, strict), literal_numbers(numbers, strict)) << ::testing::PrintToString(numbers);
    }
    EXPECT_GT(changed, 100u);
}

TEST(OnePassForms, CueCheckMatchesTheScanOfEveryGap) {
    std::mt19937 random(104);
    const std::vector<std::string> words = {"hello", "world", "comma", "question", "mark", "new", "line", "the", "word",
                                            "not", "open", "quote", "close", "\u05E4\u05E1\u05D9\u05E7", "dot"};
    const std::vector<std::string> marks = {" ", " ", ", ", "? ", "\n", " \u201C", "\u201D ", "\u2026 ", ". "};
    std::size_t passed = 0, failed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string source, rewrite;
        const auto n = std::uniform_int_distribution<int>(1, 12)(random);
        for (int k = 0; k < n; ++k) {
            const auto& w = pick(random, words);
            source += w + " ";
            // The rewrite keeps a word, drops it, or writes a mark in its place.
            switch (std::uniform_int_distribution<int>(0, 3)(random)) {
                case 0: rewrite += pick(random, marks); break;
                case 1: break;
                default: rewrite += w + pick(random, marks);
            }
        }
        const auto s = tokenize(source);
        const auto r = tokenize(rewrite);
        for (const bool flag : {false, true}) {
            const bool expected = literal_cues(s.tokens, r, flag);
            ASSERT_EQ(cue_window_check(s.tokens, r, flag), expected) << source << " / " << rewrite << " " << flag;
            (expected ? passed : failed) += 1;
        }
    }
    EXPECT_GT(passed, 500u);
    EXPECT_GT(failed, 500u);
}

// Repair as written: every candidate's unions formed afresh as ordered sets of token texts.
std::optional<repair::Repaired> literal_repair(std::string_view source, std::string_view polished, const Formatting& f,
                                               PolishCheck check) {
    using Set = std::set<std::string>;
    const auto ss = repair::split_sentences(source);
    const auto ps = repair::split_sentences(polished);
    if (ss.size() > 256 || ps.size() > 256) return std::nullopt;
    auto sets = [](std::string_view text, const std::vector<repair::Segment>& segments) {
        std::vector<Set> out;
        for (const auto& s : segments) {
            const auto tokens = tokenize(text.substr(s.start, s.end - s.start)).tokens;
            out.emplace_back(tokens.begin(), tokens.end());
        }
        return out;
    };
    const auto a_sets = sets(source, ss);
    const auto b_sets = sets(polished, ps);
    const std::size_t n = ss.size(), m = ps.size();
    struct Cell {
        bool reached = false;
        long long score = 0;
        std::size_t a = 0, b = 0;
    };
    std::vector<std::vector<Cell>> cells(n + 1, std::vector<Cell>(m + 1));
    cells[0][0].reached = true;
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 3}, {3, 1}};
    for (std::size_t i = 0; i <= n; ++i)
        for (std::size_t j = 0; j <= m; ++j) {
            if (!cells[i][j].reached) continue;
            for (const auto& [a, b] : shapes) {
                if (i + a > n || j + b > m) continue;
                Set ua, ub;
                for (std::size_t k = i; k < i + a; ++k) ua.insert(a_sets[k].begin(), a_sets[k].end());
                for (std::size_t k = j; k < j + b; ++k) ub.insert(b_sets[k].begin(), b_sets[k].end());
                long long common = 0;
                for (const auto& t : ua) common += ub.count(t);
                const long long candidate = cells[i][j].score + 2 + 4 * common - static_cast<long long>(ua.size()) -
                                            static_cast<long long>(ub.size()) - static_cast<long long>(a + b);
                Cell& to = cells[i + a][j + b];
                if (!to.reached || candidate > to.score) to = Cell{true, candidate, a, b};
            }
        }
    if (!cells[n][m].reached) return std::nullopt;
    std::vector<std::array<std::size_t, 4>> blocks;
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
        const Cell c = cells[i][j];
        blocks.push_back({i - c.a, c.a, j - c.b, c.b});
        i -= c.a;
        j -= c.b;
    }
    std::reverse(blocks.begin(), blocks.end());
    repair::Repaired out;
    bool kept = false;
    auto trim_end = [](std::string_view t) {
        while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.remove_suffix(1);
        return t;
    };
    auto trim = [&](std::string_view t) {
        t = trim_end(t);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\n')) t.remove_prefix(1);
        return t;
    };
    for (const auto& [s0, a, p0, b] : blocks) {
        const auto s_slice = source.substr(ss[s0].start, ss[s0 + a - 1].end - ss[s0].start);
        const auto p_slice = polished.substr(ps[p0].start, ps[p0 + b - 1].end - ps[p0].start);
        if (polish::rejection_reason(s_slice, p_slice, f, check)) {
            out.text += trim(s_slice);
            out.text += p_slice.substr(trim_end(p_slice).size());
            out.restored += static_cast<std::uint32_t>(a);
        } else {
            out.text += p_slice;
            kept = true;
        }
    }
    if (out.restored == 0 || !kept || polish::rejection_reason(source, out.text, f, check)) return std::nullopt;
    return out;
}

// Sentences built from a few shared words so that blocks compete; the rewrite merges, splits,
// drops and changes sentences.
TEST(OnePassForms, RepairMatchesFreshUnionsPerCandidate) {
    std::mt19937 random(108);
    const std::vector<std::string> words = {"we", "send", "the", "report", "to", "dana", "5", "6", "not", "friday", "i", "go"};
    std::size_t repaired = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> sentences;
        const auto n = std::uniform_int_distribution<int>(1, 7)(random);
        for (int k = 0; k < n; ++k) {
            std::string s;
            const auto length = std::uniform_int_distribution<int>(1, 6)(random);
            for (int w = 0; w < length; ++w) s += (w ? " " : "") + pick(random, words);
            sentences.push_back(s);
        }
        std::string source, rewrite;
        for (const auto& s : sentences) {
            source += s + ". ";
            switch (std::uniform_int_distribution<int>(0, 4)(random)) {
                case 0: rewrite += s + ", "; break;                       // merged with the next one
                case 1: rewrite += s + " " + pick(random, words) + ". "; break;  // a word added
                case 2: rewrite += pick(random, words) + ". " + s + ". "; break;  // a sentence invented
                default: rewrite += s + ". ";
            }
        }
        for (const auto check : {PolishCheck::balanced, PolishCheck::strict}) {
            const auto got = repair::repair_polish(source, rewrite, plain, check);
            ASSERT_EQ(got, literal_repair(source, rewrite, plain, check)) << source << " / " << rewrite;
            repaired += got ? 1 : 0;
        }
    }
    EXPECT_GT(repaired, 20u);
}

}  // namespace
