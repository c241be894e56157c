#pragma once
// The replacement pass: the user's corrections and snippets applied to a transcript. Corrections
// replace a misheard word or phrase wherever it stands as a whole word; snippets expand spoken
// triggers, but only when the dictation is nothing but triggers, white space and punctuation.
// The result keeps apart the transcript's own text (editable: a text model may rewrite it) and
// the text the pass inserted (protected: it must come through unchanged). Pure functions.
#include "api_error.h"
#include "vocabulary/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace vocabulary::processing {

inline constexpr std::string_view missing_spans_message =
    "Cleanup did not return every editable span; keep the original processed text.";

struct TextPiece {
    enum class Kind { editable, protected_text };
    Kind kind = Kind::editable;
    std::string text;

    bool operator==(const TextPiece&) const = default;
};

struct ProcessedText {
    std::string source_text;  // the input, whatever was replaced
    std::vector<TextPiece> pieces;
    bool snippet_used = false;  // at least one snippet expansion is in the pieces

    bool operator==(const ProcessedText&) const = default;
};

// One stretch of the scan's result: transcript text, or a replacement (a correction's `to`, or a
// snippet's `text` when `from_snippet`).
struct Segment {
    enum class Kind { transcript, replacement };
    Kind kind = Kind::transcript;
    std::string text;
    bool from_snippet = false;

    bool operator==(const Segment&) const = default;
};

// `Vocabulary::validate`'s error, else `replace_terms` with snippets allowed. Hints are ignored.
api::Result<ProcessedText> apply(std::string_view text, const Vocabulary& vocabulary);

// The pass without validation (its callers validate). Corrections are found with one automaton
// over their bytes, so the cost grows with the text and the patterns' total size, not their
// product.
ProcessedText replace_terms(std::string_view text, const Vocabulary& vocabulary, bool allow_snippets);

// The scan's segments once snippet acceptance has been decided (snippets stay only when every
// other segment is free of alphanumerics and no correction applied; else corrections alone).
std::vector<Segment> scan(std::string_view text, const Vocabulary& vocabulary, bool allow_snippets);

// The pieces the segments form: snippet texts grouped with the separators between them.
std::vector<TextPiece> pieces_of(const std::vector<Segment>& segments);

// The final text: `join_pieces` over the pieces' own texts.
std::string render(const ProcessedText& processed);

// The pieces [first, last) of the first `count` that a rendering keeps: all of them, except (when a
// snippet was used) the first if it is editable and the last if it is.
struct KeptPieces {
    std::size_t first = 0;
    std::size_t last = 0;
};
KeptPieces kept_pieces(const ProcessedText& processed, std::size_t count);

// `texts` holds one text per piece; the texts of the kept pieces concatenated without separators.
std::string join_pieces(const ProcessedText& processed, const std::vector<std::string>& texts);

// The texts of the editable pieces, in order: what a text model may rewrite.
std::vector<std::string> editable_spans(const ProcessedText& processed);

// Each editable piece takes the next edited text, protected pieces keep theirs, joined by
// `join_pieces`. invalid_provider_response, not retryable, when the count differs.
api::Result<std::string> merge_edited_spans(const ProcessedText& processed, const std::vector<std::string>& edited);

// The same operation under the name the span cleanup of a transcript uses.
inline api::Result<std::string> replace_plain_pieces(const ProcessedText& processed,
                                                     const std::vector<std::string>& edited) {
    return merge_edited_spans(processed, edited);
}

}  // namespace vocabulary::processing
