#pragma once
// Joining recognised pieces into one line of transcript text.
#include <string>
#include <string_view>

namespace local_stt {

// Trailing Unicode white space of the piece goes; an empty piece adds nothing; one space separates
// it from the text before unless the piece begins with white space, which stays.
void append_piece(std::string& text, std::string_view piece);
// The text split at line feeds, each line appended as a piece.
std::string join_lines(std::string_view text);
// Without trailing Unicode White_Space; without it at both ends.
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace local_stt
