#pragma once
// Repeated output of a recogniser: the loop detector over the words of a text, the cut that keeps
// the first occurrence, and the filter of a sign-off nobody said at the end of a window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_stt::repetition {

struct Token {
    std::size_t start = 0;  // byte offsets in the text
    std::size_t end = 0;
    std::string word;  // Unicode lowercase
};

struct RecognitionLoop {
    std::size_t keep_end = 0;  // where the first occurrence ends
    std::size_t run_end = 0;   // where the last occurrence ends
    std::uint64_t repeats = 0;

    bool operator==(const RecognitionLoop&) const = default;
};

struct SegmentView {
    std::string_view text;
    double start = 0.0;
};

// Maximal runs of letters, digits, U+0027 and U+2019.
std::vector<Token> tokenize(std::string_view text);
// The run of 1 to 8 words repeated most (4 times for one word, 3 for more) covering the most
// words; ties go to the earliest start, then the shortest length. Linear in the token count.
std::optional<RecognitionLoop> detect_loop(std::string_view text);
std::string collapse_loop(std::string_view text, const RecognitionLoop& loop);
// Whether the last of at least two segments, starting in the window's last second, is a sign-off.
bool drops_sign_off(const std::vector<SegmentView>& segments, double window_seconds);

}  // namespace local_stt::repetition
