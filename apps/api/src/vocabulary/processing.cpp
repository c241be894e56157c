#include "vocabulary/processing.h"

#include "vocabulary/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace vocabulary::processing {
namespace {

using unicode::next_char;

// What one byte offset of the text allows. Offsets inside a character carry no flag.
enum Flag : std::uint8_t {
    char_start = 1,   // a character begins here (or the text ends)
    may_start = 2,    // a term may start here: the text's start, or after a character that is no word character
    may_end = 4,      // a match may end here: the text's end, or before a character that is no word character
    separator = 8,    // the character here is white space, a comma or a hyphen-minus
};

std::vector<std::uint8_t> map_text(std::string_view text) {
    std::vector<std::uint8_t> flags(text.size() + 1, 0);
    bool after_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto ch = next_char(text, at);
        const bool word = unicode::is_word_char(ch.code);
        std::uint8_t f = char_start;
        if (!after_word) f |= may_start;
        if (!word) f |= may_end;
        if (ch.code == ',' || ch.code == '-' || unicode::is_white_space(ch.code)) f |= separator;
        flags[at] = f;
        after_word = word;
        at = ch.end;
    }
    flags[text.size()] = char_start | may_end;
    return flags;
}

// Every correction's `from` in one automaton over bytes. `best[s]` ends up as the correction that
// wins at a start `s`: the longest one matching there whose end is a word boundary, the first in
// list order among equal texts. That is the one the sorted trial (longer patterns first, then
// list order, the first with a good end) picks.
class CorrectionFinder {
public:
    explicit CorrectionFinder(const std::vector<Correction>& corrections) : corrections_(corrections) {
        nodes_.push_back({});
        root_next_.fill(-1);
        for (std::size_t k = 0; k < corrections.size(); ++k) insert(corrections[k].from, static_cast<std::int32_t>(k));
        link();
    }

    bool empty() const { return nodes_.size() == 1; }

    std::vector<std::int32_t> winners(std::string_view text, const std::vector<std::uint8_t>& flags) const {
        std::vector<std::int32_t> best(text.size() + 1, -1);
        std::int32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<std::uint8_t>(text[i]);
            while (state != 0 && child(state, byte) < 0) state = nodes_[state].fail;
            const std::int32_t next = child(state, byte);
            state = next < 0 ? 0 : next;
            const std::size_t end = i + 1;
            if (!(flags[end] & may_end)) continue;
            for (std::int32_t n = nodes_[state].pattern >= 0 ? state : nodes_[state].output; n >= 0; n = nodes_[n].output) {
                const std::size_t start = end - static_cast<std::size_t>(nodes_[n].depth);
                // A later end from the same start is a longer match, so it simply takes over.
                if (flags[start] & may_start) best[start] = nodes_[n].pattern;
            }
        }
        return best;
    }

    const Correction& correction(std::int32_t k) const { return corrections_[static_cast<std::size_t>(k)]; }

private:
    struct Node {
        std::int32_t first_child = -1;
        std::int32_t next_sibling = -1;
        std::int32_t fail = 0;
        std::int32_t output = -1;   // the nearest node on the fail chain that ends a pattern
        std::int32_t pattern = -1;  // the first correction whose `from` ends here
        std::int32_t depth = 0;
        std::uint8_t byte = 0;
    };

    std::int32_t child(std::int32_t node, std::uint8_t byte) const {
        if (node == 0) return root_next_[byte];
        for (std::int32_t c = nodes_[node].first_child; c >= 0; c = nodes_[c].next_sibling)
            if (nodes_[c].byte == byte) return c;
        return -1;
    }

    void insert(std::string_view pattern, std::int32_t index) {
        if (pattern.empty()) return;  // an empty text never matches
        std::int32_t node = 0;
        for (const char ch : pattern) {
            const auto byte = static_cast<std::uint8_t>(ch);
            std::int32_t next = child(node, byte);
            if (next < 0) {
                next = static_cast<std::int32_t>(nodes_.size());
                Node made;
                made.byte = byte;
                made.depth = nodes_[node].depth + 1;
                made.next_sibling = nodes_[node].first_child;
                nodes_.push_back(made);
                nodes_[node].first_child = next;
                if (node == 0) root_next_[byte] = next;
            }
            node = next;
        }
        if (nodes_[node].pattern < 0) nodes_[node].pattern = index;
    }

    void link() {
        std::vector<std::int32_t> queue;
        for (std::int32_t c = nodes_[0].first_child; c >= 0; c = nodes_[c].next_sibling) queue.push_back(c);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::int32_t node = queue[head];
            for (std::int32_t c = nodes_[node].first_child; c >= 0; c = nodes_[c].next_sibling) {
                std::int32_t f = nodes_[node].fail;
                while (f != 0 && child(f, nodes_[c].byte) < 0) f = nodes_[f].fail;
                const std::int32_t target = child(f, nodes_[c].byte);
                nodes_[c].fail = target >= 0 && target != c ? target : 0;
                const Node& fail = nodes_[nodes_[c].fail];
                nodes_[c].output = fail.pattern >= 0 ? nodes_[c].fail : fail.output;
                queue.push_back(c);
            }
        }
    }

    const std::vector<Correction>& corrections_;
    std::vector<Node> nodes_;
    std::array<std::int32_t, 256> root_next_{};
};

bool same_lower(std::int32_t a, std::string_view raw_a, std::int32_t b, std::string_view raw_b) {
    if (a == b) return true;
    if (a >= 0 && a < 0x80 && b >= 0 && b < 0x80) {
        auto fold = [](std::int32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        return fold(a) == fold(b);
    }
    std::string lower_a, lower_b;
    unicode::append_lower(lower_a, a, raw_a);
    unicode::append_lower(lower_b, b, raw_b);
    return lower_a == lower_b;
}

// The snippet side of the scan: snippets tried at every start in their sorted order. It stops at
// the first alphanumeric character no snippet covers, and at the first place a correction wins,
// because snippets then never survive acceptance: corrections alone decide the result.
class SnippetScan {
public:
    SnippetScan(std::string_view text, const std::vector<std::uint8_t>& flags, const std::vector<Snippet>& snippets)
        : text_(text), flags_(flags) {
        for (const auto& snippet : snippets)
            if (!snippet.phrase.empty()) order_.push_back(&snippet);
        std::stable_sort(order_.begin(), order_.end(),
                         [](const Snippet* a, const Snippet* b) { return a->phrase.size() > b->phrase.size(); });
        // After the separators that begin at each character: a phrase's white space skips them at once.
        skip_.assign(text.size() + 1, static_cast<std::uint32_t>(text.size()));
        std::uint32_t next_start = static_cast<std::uint32_t>(text.size());
        for (std::size_t i = text.size(); i-- > 0;) {
            if (!(flags[i] & char_start)) continue;
            skip_[i] = (flags[i] & separator) ? skip_[next_start] : static_cast<std::uint32_t>(i);
            next_start = static_cast<std::uint32_t>(i);
        }
    }

    // The segments, or none when snippets cannot stay.
    std::optional<std::vector<Segment>> run(const std::vector<std::int32_t>* corrections) const {
        std::vector<Segment> segments;
        bool expanded = false;
        std::size_t mark = 0;
        std::size_t at = 0;
        while (at < text_.size()) {
            if (flags_[at] & may_start) {
                if (auto won = winner(at)) {
                    if (mark < at) segments.push_back({Segment::Kind::transcript, std::string(text_.substr(mark, at - mark)), false});
                    segments.push_back({Segment::Kind::replacement, won->second->text, true});
                    expanded = true;
                    at = mark = won->first;
                    continue;
                }
                if (corrections && (*corrections)[at] >= 0) return std::nullopt;
            }
            const auto ch = next_char(text_, at);
            if (unicode::is_alphanumeric(ch.code)) return std::nullopt;
            at = ch.end;
        }
        if (!expanded) return std::nullopt;
        if (mark < text_.size()) segments.push_back({Segment::Kind::transcript, std::string(text_.substr(mark)), false});
        return segments;
    }

private:
    std::optional<std::pair<std::size_t, const Snippet*>> winner(std::size_t at) const {
        for (const Snippet* snippet : order_) {
            auto end = match(at, snippet->phrase);
            if (end && (flags_[*end] & may_end)) return std::pair{*end, snippet};
        }
        return std::nullopt;
    }

    // Case-insensitive, a phrase's white space standing for any run of separators (or none).
    std::optional<std::size_t> match(std::size_t at, std::string_view phrase) const {
        std::size_t p = 0;
        std::size_t t = at;
        std::size_t matched_end = at;
        while (p < phrase.size()) {
            const auto pc = next_char(phrase, p);
            if (unicode::is_white_space(pc.code)) {
                p = pc.end;
                while (p < phrase.size()) {
                    const auto more = next_char(phrase, p);
                    if (!unicode::is_white_space(more.code)) break;
                    p = more.end;
                }
                t = skip_[t];
                continue;
            }
            if (t >= text_.size()) return std::nullopt;
            const auto tc = next_char(text_, t);
            if (!same_lower(pc.code, phrase.substr(p, pc.end - p), tc.code, text_.substr(t, tc.end - t))) return std::nullopt;
            t = tc.end;
            matched_end = t;
            p = pc.end;
        }
        if (matched_end == at) return std::nullopt;  // a phrase of white space alone matches nothing
        return matched_end;
    }

    std::string_view text_;
    const std::vector<std::uint8_t>& flags_;
    std::vector<const Snippet*> order_;
    std::vector<std::uint32_t> skip_;
};

std::vector<Segment> correction_segments(std::string_view text, const std::vector<std::int32_t>* best,
                                         const CorrectionFinder& finder) {
    std::vector<Segment> segments;
    std::size_t mark = 0;
    if (best) {
        for (std::size_t at = 0; at < text.size();) {
            const std::int32_t k = (*best)[at];
            if (k < 0) {
                ++at;  // winners stand only where a term may start, so bytes can be stepped over
                continue;
            }
            const Correction& won = finder.correction(k);
            if (mark < at) segments.push_back({Segment::Kind::transcript, std::string(text.substr(mark, at - mark)), false});
            segments.push_back({Segment::Kind::replacement, won.to, false});
            at = mark = at + won.from.size();
        }
    }
    if (mark < text.size()) segments.push_back({Segment::Kind::transcript, std::string(text.substr(mark)), false});
    return segments;
}

bool alphabetic_and_spaces(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto ch = next_char(text, at);
        if (ch.code != ' ' && !unicode::is_alphabetic(ch.code)) return false;
        at = ch.end;
    }
    return true;
}

}  // namespace

std::vector<Segment> scan(std::string_view text, const Vocabulary& vocabulary, bool allow_snippets) {
    if (text.empty()) return {};
    const bool snippets = allow_snippets && !vocabulary.snippets.empty();
    if (!snippets && vocabulary.corrections.empty()) return {{Segment::Kind::transcript, std::string(text), false}};
    const auto flags = map_text(text);
    const CorrectionFinder finder(vocabulary.corrections);
    std::optional<std::vector<std::int32_t>> best;
    if (!finder.empty()) best = finder.winners(text, flags);
    if (snippets) {
        if (auto expanded = SnippetScan(text, flags, vocabulary.snippets).run(best ? &*best : nullptr))
            return std::move(*expanded);
    }
    return correction_segments(text, best ? &*best : nullptr, finder);
}

std::vector<TextPiece> pieces_of(const std::vector<Segment>& segments) {
    std::vector<TextPiece> pieces;
    std::vector<std::string> group;       // snippet texts collected so far
    std::vector<std::string> separators;  // the text between each two of them
    std::optional<std::string> pending;

    auto flush = [&] {
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (i > 0) {
                std::string between = separators[i - 1];
                if (unicode::trim_white_space(between) == "," && alphabetic_and_spaces(group[i - 1]) &&
                    alphabetic_and_spaces(group[i]))
                    between = " ";
                pieces.push_back({TextPiece::Kind::editable, std::move(between)});
            }
            pieces.push_back({TextPiece::Kind::protected_text, group[i]});
        }
        group.clear();
        separators.clear();
        if (pending) pieces.push_back({TextPiece::Kind::editable, std::move(*pending)});
        pending.reset();
    };

    for (const auto& segment : segments) {
        if (segment.kind == Segment::Kind::transcript) {
            if (group.empty() || pending || segment.text.find('\n') != std::string::npos ||
                unicode::has_alphanumeric(segment.text)) {
                flush();
                pieces.push_back({TextPiece::Kind::editable, segment.text});
            } else {
                pending = segment.text;
            }
        } else if (!segment.from_snippet) {
            flush();
            pieces.push_back({TextPiece::Kind::protected_text, segment.text});
        } else {
            if (!group.empty()) {
                separators.push_back(pending.value_or(std::string()));
                pending.reset();
            }
            group.push_back(segment.text);
        }
    }
    flush();
    return pieces;
}

ProcessedText replace_terms(std::string_view text, const Vocabulary& vocabulary, bool allow_snippets) {
    const auto segments = scan(text, vocabulary, allow_snippets);
    ProcessedText processed;
    processed.source_text = std::string(text);
    processed.snippet_used =
        std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.from_snippet; });
    processed.pieces = pieces_of(segments);
    return processed;
}

api::Result<ProcessedText> apply(std::string_view text, const Vocabulary& vocabulary) {
    if (auto valid = vocabulary.validate(); !valid) return base::fail(std::move(valid.error()));
    return replace_terms(text, vocabulary, true);
}

KeptPieces kept_pieces(const ProcessedText& processed, std::size_t count) {
    const auto& pieces = processed.pieces;
    KeptPieces kept{0, std::min(count, pieces.size())};
    if (processed.snippet_used && kept.last > 0) {
        if (pieces.front().kind == TextPiece::Kind::editable) kept.first = 1;
        if (pieces[kept.last - 1].kind == TextPiece::Kind::editable && kept.last - 1 >= kept.first) --kept.last;
    }
    return kept;
}

std::string join_pieces(const ProcessedText& processed, const std::vector<std::string>& texts) {
    const KeptPieces kept = kept_pieces(processed, texts.size());
    std::string out;
    for (std::size_t i = kept.first; i < kept.last; ++i) out += texts[i];
    return out;
}

std::string render(const ProcessedText& processed) {
    std::vector<std::string> texts;
    texts.reserve(processed.pieces.size());
    for (const auto& piece : processed.pieces) texts.push_back(piece.text);
    return join_pieces(processed, texts);
}

std::vector<std::string> editable_spans(const ProcessedText& processed) {
    std::vector<std::string> spans;
    for (const auto& piece : processed.pieces)
        if (piece.kind == TextPiece::Kind::editable) spans.push_back(piece.text);
    return spans;
}

api::Result<std::string> merge_edited_spans(const ProcessedText& processed, const std::vector<std::string>& edited) {
    const auto editable = static_cast<std::size_t>(
        std::count_if(processed.pieces.begin(), processed.pieces.end(),
                      [](const TextPiece& p) { return p.kind == TextPiece::Kind::editable; }));
    if (editable != edited.size())
        return base::fail(api::ApiError::make(api::ErrorCode::invalid_provider_response, std::string(missing_spans_message), false));
    std::vector<std::string> texts;
    texts.reserve(processed.pieces.size());
    std::size_t next = 0;
    for (const auto& piece : processed.pieces)
        texts.push_back(piece.kind == TextPiece::Kind::editable ? edited[next++] : piece.text);
    return join_pieces(processed, texts);
}

}  // namespace vocabulary::processing
