#include "cleanup/validation/tokenize.h"

#include "lib/words.h"

#include <algorithm>

namespace cleanup::validation {
namespace {

using lib::words::is_white_space;

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_dash(char32_t c) { return c == U'-' || c == 0x2013 || c == 0x2014 || c == 0x2212; }
bool is_mark(char32_t c) { return c == U'.' || c == U','; }

bool is_word_start(char32_t c) {
    if (c < 0xAA) return is_ascii_letter(c);
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x591 && c <= 0x5C7) || lib::words::is_alphabetic(c);
}

bool is_gap_punctuation(char32_t c) {
    switch (c) {
        case U'!': case U'"': case U'\'': case U'(': case U')': case U',': case U'-': case U'.': case U':':
        case U';': case U'?': case U'[': case U']': case U'{': case U'}': case 0xAB: case 0xBB: case 0x2013:
        case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x201E: case 0x2026:
            return true;
        default:
            return false;
    }
}

// The characters that the rows of the spoken punctuation table are written with.
constexpr std::u32string_view cue_alphabet = U"()\"\u201C\u201D'\u2018\u2019\n\u2026?!:,.";

CueMask cue_bit(char32_t c) {
    const auto at = cue_alphabet.find(c);
    return at == std::u32string_view::npos ? 0 : CueMask{1} << at;
}

class Walker {
public:
    explicit Walker(std::string_view text) : cps_(lib::words::decode(text)) { out_.gaps.emplace_back(); }

    TokenizedText run() {
        const std::size_t n = cps_.size();
        std::size_t i = 0;
        while (i < n) {
            const char32_t c = cps_[i];
            if (!is_white_space(c) && (i == 0 || is_white_space(cps_[i - 1]))) {
                std::size_t end = i;
                while (end < n && !is_white_space(cps_[end])) ++end;
                if (is_address(i, end)) {
                    push("x:", i, end);
                    i = end;
                    continue;
                }
            }
            if (is_dash(c) && i + 1 < n && spaced_number_follows(i + 1)) {
                push_text("s:-");
                i += 1;
                continue;
            }
            const bool hyphen_after_word = c != 0x2212 && is_dash(c) && i > 0 && follows_word_character(cps_[i - 1]);
            if (starts_number(i, hyphen_after_word)) {
                std::size_t end = i + 1;
                while (end < n) {
                    const char32_t d = cps_[end];
                    if (is_digit(d)) {
                        ++end;
                    } else if ((d == U',' || d == U'-' || d == U'.' || d == U'/' || d == U':') && end + 1 < n &&
                               is_digit(cps_[end + 1])) {
                        ++end;
                    } else {
                        break;
                    }
                }
                push("n:", i, end);
                i = end;
                continue;
            }
            if (is_word_start(c)) {
                std::size_t end = i + 1;
                while (end < n && continues_word(end)) ++end;
                push_word(i, end);
                i = end;
                continue;
            }
            if (is_white_space(c) || is_gap_punctuation(c)) {
                lib::words::append_utf8(out_.gaps.back(), c);
                ++i;
                continue;
            }
            push("s:", i, i + 1);
            ++i;
        }
        return std::move(out_);
    }

private:
    bool is_address(std::size_t begin, std::size_t end) const {
        if (end - begin >= 4 && cps_[begin] == U'w' && cps_[begin + 1] == U'w' && cps_[begin + 2] == U'w' &&
            cps_[begin + 3] == U'.')
            return true;
        for (std::size_t k = begin; k < end; ++k) {
            if (cps_[k] == U'@') return true;
            if (cps_[k] == U':' && k + 2 < end && cps_[k + 1] == U'/' && cps_[k + 2] == U'/') return true;
        }
        return false;
    }

    // A digit, or a full stop or comma followed by a digit, at `at`.
    bool number_at(std::size_t at) const {
        if (at >= cps_.size()) return false;
        return is_digit(cps_[at]) || (is_mark(cps_[at]) && at + 1 < cps_.size() && is_digit(cps_[at + 1]));
    }

    // After a dash at at - 1: one or more whitespace characters, then a number.
    bool spaced_number_follows(std::size_t at) const {
        std::size_t k = at;
        while (k < cps_.size() && is_white_space(cps_[k])) ++k;
        return k > at && number_at(k);
    }

    static bool follows_word_character(char32_t c) {
        if (is_ascii_letter(c) || is_digit(c)) return true;
        return (c >= 0xAA && lib::words::is_alphabetic(c)) || (c >= 0xB2 && lib::words::is_numeric_class(c));
    }

    bool starts_number(std::size_t i, bool hyphen_after_word) const {
        const char32_t c = cps_[i];
        if (number_at(i)) return true;
        return !hyphen_after_word && (c == U'+' || is_dash(c)) && number_at(i + 1);
    }

    bool continues_word(std::size_t k) const {
        const char32_t c = cps_[k];
        if (is_word_start(c) || is_digit(c)) return true;
        if (c >= 0xB2 && lib::words::is_numeric_class(c)) return true;
        return (c == U'\'' || c == 0x2019) && k + 1 < cps_.size() && is_word_start(cps_[k + 1]);
    }

    void push_text(std::string token) {
        out_.tokens.push_back(std::move(token));
        out_.gaps.emplace_back();
    }

    void push(std::string_view prefix, std::size_t begin, std::size_t end) {
        std::string token(prefix);
        for (std::size_t k = begin; k < end; ++k) lib::words::append_utf8(token, cps_[k]);
        push_text(std::move(token));
    }

    void push_word(std::size_t begin, std::size_t end) {
        std::string word;
        for (std::size_t k = begin; k < end; ++k) lib::words::append_utf8(word, cps_[k] == 0x2019 ? U'\'' : cps_[k]);
        word = lib::words::lowercase(word);
        std::string_view spelled = word;
        // Every contraction holds an apostrophe but "cannot" and "nevermind".
        if (word.find('\'') != std::string::npos || word == "cannot" || word == "nevermind")
            for (const auto& row : NEGATIVE_CONTRACTIONS)
                if (row.word == word) spelled = row.becomes;
        // The expansions hold one ASCII space; a word itself never holds whitespace.
        while (!spelled.empty()) {
            const auto space = spelled.find(' ');
            push_text("w:" + std::string(spelled.substr(0, space)));
            if (space == std::string_view::npos) break;
            spelled.remove_prefix(space + 1);
        }
    }

    std::vector<char32_t> cps_;
    TokenizedText out_;
};

bool is_number_token(std::string_view token) { return token.starts_with("n:"); }

bool only_white_space(std::string_view gap) {
    std::size_t at = 0;
    while (at < gap.size())
        if (!is_white_space(lib::words::next_code_point(gap, at))) return false;
    return true;
}

bool digits_only(std::string_view payload) {
    return !payload.empty() && std::all_of(payload.begin(), payload.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A spoken sign before a number, and a spoken decimal point between two numbers, become part of the
// number. One forward pass: a merge only ever reaches forward over tokens not yet visited.
TokenizedText merge_spoken_numbers(TokenizedText in) {
    const std::size_t n = in.tokens.size();
    TokenizedText out;
    out.tokens.reserve(n);
    out.gaps.reserve(n + 1);
    out.gaps.push_back(std::move(in.gaps[0]));
    std::size_t k = 0;
    while (k < n) {
        std::string token = std::move(in.tokens[k]);
        std::size_t last = k;
        if (k + 1 < n && is_number_token(in.tokens[k + 1]) && only_white_space(in.gaps[k + 1])) {
            const char* sign = nullptr;
            if (token == "w:minus" || token == "w:מינוס") sign = "-";
            if (token == "w:plus" || token == "w:פלוס") sign = "+";
            if (sign) {
                token = "n:" + std::string(sign) + in.tokens[k + 1].substr(2);
                last = k + 1;
            }
        }
        if (is_number_token(token) && last + 2 < n &&
            (in.tokens[last + 1] == "w:point" || in.tokens[last + 1] == "w:נקודה") &&
            is_number_token(in.tokens[last + 2]) && digits_only(std::string_view(in.tokens[last + 2]).substr(2)) &&
            only_white_space(in.gaps[last + 1]) && only_white_space(in.gaps[last + 2])) {
            token += '.';
            token.append(in.tokens[last + 2], 2);
            last += 2;
        }
        out.tokens.push_back(std::move(token));
        out.gaps.push_back(std::move(in.gaps[last + 1]));
        k = last + 1;
    }
    return out;
}

PhraseIndex build_phrase_index() {
    PhraseIndex index;
    index.rows.reserve(SPOKEN_PUNCTUATION.size());
    for (std::size_t r = 0; r < SPOKEN_PUNCTUATION.size(); ++r) {
        PhraseIndex::Row row{r, {}, row_characters(SPOKEN_PUNCTUATION[r])};
        std::string_view phrase = SPOKEN_PUNCTUATION[r].phrase;
        while (true) {
            const auto space = phrase.find(' ');
            row.tokens.push_back("w:" + std::string(phrase.substr(0, space)));
            if (space == std::string_view::npos) break;
            phrase.remove_prefix(space + 1);
        }
        index.rows.push_back(std::move(row));
    }
    for (const auto& row : index.rows) index.by_first[row.tokens.front()].push_back(&row);
    return index;
}

}  // namespace

TokenizedText tokenize(std::string_view text) { return merge_spoken_numbers(Walker(text).run()); }

CueMask cue_characters(std::string_view gap) {
    CueMask mask = 0;
    std::size_t at = 0;
    while (at < gap.size()) mask |= cue_bit(lib::words::next_code_point(gap, at));
    return mask;
}

CueMask row_characters(const SpokenPunctuation& row) {
    CueMask mask = 0;
    for (const char32_t c : row.characters) mask |= cue_bit(c);
    return mask;
}

const std::vector<const PhraseIndex::Row*>& PhraseIndex::starting_with(std::string_view token) const {
    static const std::vector<const Row*> none;
    const auto at = by_first.find(token);
    return at == by_first.end() ? none : at->second;
}

const PhraseIndex& phrase_index() {
    static const PhraseIndex index = build_phrase_index();
    return index;
}

}  // namespace cleanup::validation
