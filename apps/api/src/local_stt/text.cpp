#include "local_stt/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace local_stt {
namespace {

// Offset just past the last character that is not white space.
std::size_t trimmed_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::int32_t at = static_cast<std::int32_t>(end);
        UChar32 c;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = static_cast<std::size_t>(at);
    }
    return end;
}

bool begins_with_space(std::string_view s) {
    std::int32_t at = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), at, static_cast<std::int32_t>(s.size()), c);
    return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string_view trim_white_space_end(std::string_view text) { return text.substr(0, trimmed_end(text)); }

std::string_view trim_white_space(std::string_view text) {
    text = trim_white_space_end(text);
    std::int32_t at = 0;
    while (at < static_cast<std::int32_t>(text.size())) {
        std::int32_t next = at;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next, static_cast<std::int32_t>(text.size()), c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        at = next;
    }
    return text.substr(static_cast<std::size_t>(at));
}

void append_piece(std::string& text, std::string_view piece) {
    piece = piece.substr(0, trimmed_end(piece));
    if (piece.empty()) return;
    if (!text.empty() && !begins_with_space(piece)) text += ' ';
    text.append(piece);
}

std::string join_lines(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        append_piece(out, text.substr(at, end - at));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

}  // namespace local_stt
