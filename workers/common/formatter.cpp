#include "common/formatter.h"

#include <cctype>

namespace worker_common {
namespace {

bool ascii_alnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

}  // namespace

std::string format_text(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string(text);
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    std::string core(text.substr(first, last - first + 1));
    bool sentence_start = true;
    for (std::size_t i = 0; i < core.size(); ++i) {
        const auto c = static_cast<unsigned char>(core[i]);
        if (ascii_alnum(c)) {
            if (sentence_start && std::islower(c)) core[i] = static_cast<char>(std::toupper(c));
            // "i" standing alone is the pronoun.
            const bool alone = (i == 0 || !ascii_alnum(static_cast<unsigned char>(core[i - 1]))) &&
                               (i + 1 == core.size() || !ascii_alnum(static_cast<unsigned char>(core[i + 1])));
            if (c == 'i' && alone && (i + 1 == core.size() || core[i + 1] != '.')) core[i] = 'I';
            sentence_start = false;
        } else if (c == '.' || c == '?' || c == '!') {
            sentence_start = true;
        } else if (c >= 0x80) {
            sentence_start = false;  // letters of other scripts have no case here
        }
    }
    if (ascii_alnum(static_cast<unsigned char>(core.back()))) core += '.';
    return std::string(text.substr(0, first)) + core + std::string(text.substr(last + 1));
}

std::vector<std::string> format_pieces(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += separator;
        joined += pieces[i];
    }
    const std::string formatted = format_text(joined);
    // The rules keep every byte's place, except the full stop put in after the text's last letter.
    std::size_t stop = std::string::npos;
    if (formatted.size() > joined.size()) stop = joined.find_last_not_of(" \t\r\n") + 1;
    std::vector<std::string> out;
    out.reserve(pieces.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) start += separator.size();
        const std::size_t end = start + pieces[i].size();
        const std::size_t shift = stop != std::string::npos && start >= stop ? 1 : 0;
        const std::size_t grows = stop != std::string::npos && start < stop && stop <= end ? 1 : 0;
        out.push_back(formatted.substr(start + shift, pieces[i].size() + grows));
        start = end;
    }
    return out;
}

}  // namespace worker_common
