#include "cleanup/validation/anchors.h"

#include "lib/words.h"

namespace cleanup::validation {
namespace {

bool holds_number_character(std::string_view word) {
    std::size_t at = 0;
    while (at < word.size()) {
        const char32_t c = lib::words::next_code_point(word, at);
        if ((c >= U'0' && c <= U'9') || (c >= 0xB2 && lib::words::is_numeric_class(c))) return true;
    }
    return false;
}

bool holds_combining_mark(std::string_view word) {
    std::size_t at = 0;
    while (at < word.size()) {
        const char32_t c = lib::words::next_code_point(word, at);
        if ((c >= 0x300 && c <= 0x36F) || (c >= 0x591 && c <= 0x5C7)) return true;
    }
    return false;
}

}  // namespace

bool is_anchor(const ComparisonList& list, std::size_t i, const Formatting& formatting, bool strict) {
    const std::string& e = list[i];
    const std::string_view before = i > 0 ? std::string_view(list[i - 1]) : std::string_view();
    if (e == "w:like" && i > 0 &&
        (before == "w:i" || before == "w:we" || before == "w:you" || before == "w:they" || before == "w:would"))
        return true;
    if (e == "w:am" || e == "w:pm") return i > 0 && before.starts_with("n:");
    if (!e.starts_with("w:")) return true;
    const std::string_view w = std::string_view(e).substr(2);
    if (number_words(w, strict)) return true;
    if (holds_number_character(w)) return true;
    if (holds_combining_mark(w)) return true;
    return !formatting.remove_fillers && (w == "like" || w == "um" || w == "uh" || w == "אממ");
}

ComparisonList anchors(const ComparisonList& list, const Formatting& formatting, bool strict) {
    ComparisonList out;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (is_anchor(list, i, formatting, strict)) out.push_back(list[i]);
    return out;
}

}  // namespace cleanup::validation
