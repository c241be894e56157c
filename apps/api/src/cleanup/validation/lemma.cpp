#include "cleanup/validation/lemma.h"

#include <algorithm>
#include <array>

namespace cleanup::validation {
namespace {

struct Irregular {
    std::string_view word;
    std::string_view lemma;
};

constexpr std::array<Irregular, 10> irregular_forms = {{
    {"is", "be"}, {"are", "be"}, {"was", "be"}, {"were", "be"}, {"been", "be"}, {"being", "be"},
    {"did", "do"}, {"does", "do"}, {"has", "have"}, {"had", "have"},
}};

bool ascii_stem(std::string_view stem) {
    return stem.size() >= 3 && std::all_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string lemma(std::string_view token) {
    std::string_view word = token;
    if (word.size() >= 2 && word.starts_with("w:")) word.remove_prefix(2);
    if (word.size() >= 2 && word.size() <= 5)
        for (const auto& form : irregular_forms)
            if (form.word == word) return std::string(form.lemma);
    for (const std::string_view suffix : {std::string_view("ing"), std::string_view("ed"), std::string_view("s")}) {
        if (!word.ends_with(suffix)) continue;
        const auto stem = word.substr(0, word.size() - suffix.size());
        if (ascii_stem(stem)) return std::string(stem);
    }
    return std::string(word);
}

bool is_correctable(std::string_view token) {
    static constexpr std::array<std::string_view, 7> weekdays = {
        "w:monday", "w:tuesday", "w:wednesday", "w:thursday", "w:friday", "w:saturday", "w:sunday"};
    if (token.size() >= 2 && token.starts_with("n:")) return true;
    return std::find(weekdays.begin(), weekdays.end(), token) != weekdays.end();
}

}  // namespace cleanup::validation
