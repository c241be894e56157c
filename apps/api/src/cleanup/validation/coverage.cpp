#include "cleanup/validation/coverage.h"

#include "cleanup/validation/tokenize.h"
#include "lib/words.h"

namespace cleanup::validation::coverage {
namespace {

std::unordered_set<std::string_view> split_words(std::string_view text) {
    std::unordered_set<std::string_view> words;
    while (!text.empty()) {
        const auto space = text.find(' ');
        words.insert(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return words;
}

const std::unordered_set<std::string_view>& stop_words() {
    static const auto words = split_words(STOP_WORDS);
    return words;
}

const std::unordered_set<std::string_view>& spoken_punctuation_words() {
    static const auto words = [] {
        std::unordered_set<std::string_view> all;
        for (const auto& row : SPOKEN_PUNCTUATION) all.merge(split_words(row.phrase));
        return all;
    }();
    return words;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

std::vector<SentenceSet> content_words(std::string_view text) {
    const TokenizedText tokenized = tokenize(text);
    std::vector<SentenceSet> sentences(1);
    for (std::size_t k = 0; k < tokenized.tokens.size(); ++k) {
        if (tokenized.gaps[k].find_first_of("\n!.?") != std::string::npos && !sentences.back().empty())
            sentences.emplace_back();
        const std::string_view token = tokenized.tokens[k];
        if (!token.starts_with("w:")) continue;
        const auto word = token.substr(2);
        if (character_count(word) < 2 || stop_words().contains(word) || spoken_punctuation_words().contains(word))
            continue;
        sentences.back().emplace(word);
    }
    return sentences;
}

bool compare(std::string_view source, std::string_view result) {
    const auto source_sentences = content_words(source);
    SentenceSet source_all, result_all;
    for (const auto& s : source_sentences) source_all.insert(s.begin(), s.end());
    for (auto& s : content_words(result)) result_all.merge(s);
    if (source_all.size() >= 12) {
        std::size_t found = 0;
        for (const auto& w : source_all) found += result_all.contains(w) ? 1 : 0;
        if (100 * found < 60 * source_all.size()) return true;
    }
    for (const auto& sentence : source_sentences) {
        if (sentence.size() < 8) continue;
        std::size_t found = 0;
        for (const auto& w : sentence) found += result_all.contains(w) ? 1 : 0;
        if (100 * found < 25 * sentence.size()) return true;
    }
    return false;
}

}  // namespace cleanup::validation::coverage
