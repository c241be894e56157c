#include "cleanup/validation/same_words.h"

#include "local_stt/text.h"

#include <algorithm>
#include <optional>

namespace cleanup::validation {
namespace {

bool is_filler(std::string_view token) { return token == "w:um" || token == "w:uh" || token == "w:אממ"; }

bool is_marker(std::string_view token) {
    return token.starts_with("w:") &&
           std::find(SAME_WORDS_MARKERS.begin(), SAME_WORDS_MARKERS.end(), token.substr(2)) != SAME_WORDS_MARKERS.end();
}

}  // namespace

bool refused_before_tokens(std::string_view source, std::string_view polished) {
    return local_stt::trim_white_space(polished).empty() || polished.find('\0') != std::string_view::npos ||
           polished.size() > 8 * source.size() + 8192;
}

bool same_words(std::string_view source, std::string_view polished, bool spoken_punctuation, bool remove_fillers) {
    if (refused_before_tokens(source, polished)) return false;
    return same_token_words(tokenize(source).tokens, tokenize(polished), spoken_punctuation, remove_fillers);
}

bool same_token_words(const std::vector<std::string>& s, const TokenizedText& p, bool spoken_punctuation,
                      bool remove_fillers) {
    const auto& index = phrase_index();
    std::size_t u = 0, t = 0;
    // Several phrases may be written into the same gap: its cue characters are read once.
    std::optional<std::pair<std::size_t, CueMask>> gap_characters;
    while (u < s.size()) {
        if (t < p.tokens.size() && s[u] == p.tokens[t]) {
            ++u;
            ++t;
            continue;
        }
        if (remove_fillers && is_filler(s[u])) {
            ++u;
            continue;
        }
        for (std::size_t back = 1; back <= 4 && back <= u; ++back)
            if (is_marker(s[u - back])) return false;
        if (!spoken_punctuation) return false;
        if (!gap_characters || gap_characters->first != t) gap_characters.emplace(t, cue_characters(p.gaps[t]));
        const PhraseIndex::Row* fitting = nullptr;
        for (const auto* row : index.starting_with(s[u])) {
            const std::size_t length = row->tokens.size();
            if (u + length > s.size() ||
                !std::equal(row->tokens.begin(), row->tokens.end(), s.begin() + static_cast<std::ptrdiff_t>(u)))
                continue;
            if (gap_characters->second & row->characters) {
                fitting = row;
                break;
            }
        }
        if (!fitting) return false;
        u += fitting->tokens.size();
    }
    return t == p.tokens.size();
}

}  // namespace cleanup::validation
