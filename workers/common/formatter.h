#pragma once
// The bundled formatter's rules, which both local workers apply to the text they return: letter
// case and sentence ends only, never a word.
#include <string>
#include <string_view>
#include <vector>

namespace worker_common {

// Capital letter at the start and after a sentence end, "i" as a word in capitals, a full stop
// when the text ends in a letter or digit; leading and trailing white space kept as it was.
std::string format_text(std::string_view text);

// The pieces of one text (joined by `separator`) formatted as that one text, then cut again where
// they met: a sentence runs on from one piece into the next, and only the piece that ends the
// text gets its closing full stop.
std::vector<std::string> format_pieces(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace worker_common
