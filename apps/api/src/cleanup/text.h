#pragma once
// The plain cleanup of a finished transcript: the vocabulary is applied, the text is cut into the
// spans a text model may touch and the words it must not (vocabulary pieces and every word holding
// @), the spans go to the model in one request, each reply must keep exactly its span's words, and
// the text is put back together.
#include "api_error.h"
#include "providers/records.h"
#include "runtime/task.h"
#include "vocabulary/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cleanup::text {

inline constexpr std::size_t max_text_bytes = 100'000;

// Model-written punctuation made plain: curly single quotes become apostrophes, a non-breaking
// hyphen a hyphen-minus, and an en or em dash a hyphen between two digits, a bullet hyphen at the
// start of a line, else a comma (none after , . : ; ! ?) and one space before the next word. One
// pass; everything else (curly double quotes, other dashes, invalid bytes) is copied unchanged.
std::string normalize_punctuation(std::string_view text);

inline constexpr std::string_view too_long_message =
    "Cleanup supports at most 100,000 UTF-8 text bytes per request. The complete original transcript is retained.";
inline constexpr std::string_view span_count_message =
    "Cleanup omitted or added text spans. The original transcript is available.";
inline constexpr std::string_view excessive_message =
    "Cleanup returned excessive output. Its output was rejected; the original transcript is available.";
inline constexpr std::string_view changed_message =
    "Cleanup changed protected content or could not be validated. Its output was rejected; the original text is "
    "available.";

// One part of a plain vocabulary piece; the segments of a piece join to its text exactly.
struct TextSegment {
    enum class Kind : std::uint8_t { plain = 0, protected_word = 1 };
    Kind kind = Kind::plain;
    std::string_view text;  // borrowed from the piece

    bool operator==(const TextSegment&) const = default;
};

// Plain runs alternate with protected words (whitespace-delimited words holding @); no segment is
// empty, and a text without @ is one plain segment (none when it is empty).
std::vector<TextSegment> split_protected(std::string_view text);

// A protected or blank segment as it is; any other takes replies[next_reply] trimmed, between the
// segment's own leading and trailing whitespace, and moves the cursor on.
std::string rebuild_segment(const TextSegment& segment, const std::vector<std::string>& replies,
                            std::size_t& next_reply);

// A piece of the vocabulary-processed transcript: text the vocabulary left alone, or text that a
// correction or snippet produced (protected: no model sees it).
struct VocabularyPiece {
    bool is_protected = false;
    std::string text;

    bool operator==(const VocabularyPiece&) const = default;
};

// What the cleanup needs of the vocabulary and of the text-model client.
struct CleanupServices {
    // vocabulary::processing::apply: validates the vocabulary and splits the text into pieces.
    std::function<api::Result<std::vector<VocabularyPiece>>(std::string_view text, const vocabulary::Vocabulary&)>
        apply_vocabulary;
    // vocabulary::processing::replace_plain_pieces: the new texts take the places of the plain
    // pieces in order; protected pieces keep theirs.
    std::function<std::string(const std::vector<VocabularyPiece>& pieces, std::vector<std::string> plain_texts)>
        replace_plain_pieces;
    // cleanup::provider::format_spans: one request for all spans, one text per span back.
    std::function<rt::Task<api::Result<std::vector<std::string>>>(providers::ModelSelection selection,
                                                                   std::vector<std::string> spans)>
        format_spans;
};

// The cleaned text, or the first failure; a partly valid reply list is never used.
rt::Task<api::Result<std::string>> clean_transcript(std::string text, vocabulary::Vocabulary vocabulary,
                                                    providers::ModelSelection selection, CleanupServices services);

}  // namespace cleanup::text
