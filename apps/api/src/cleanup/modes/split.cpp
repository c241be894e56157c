#include "cleanup/modes/split.h"

#include "lib/words.h"

#include <algorithm>
#include <string>
#include <utility>

namespace cleanup::modes::split {
namespace {

using processing::Span;
using processing::Spans;

bool is_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// Byte offsets just past each sentence end of a spoken text.
std::vector<std::size_t> sentence_ends(std::string_view text) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = lib::words::next_code_point(text, at);
        const bool line_feed = c == U'\n';
        if (!line_feed && !is_mark(c)) continue;
        if (at == text.size()) {
            ends.push_back(at);
            break;
        }
        std::size_t after = at;
        const char32_t next = lib::words::next_code_point(text, after);
        if (!lib::words::is_white_space(next)) {
            if (line_feed) ends.push_back(at);
            continue;  // a mark inside a number or before another mark ends nothing
        }
        std::size_t end = at;
        while (end < text.size()) {
            std::size_t probe = end;
            if (!lib::words::is_white_space(lib::words::next_code_point(text, probe))) break;
            end = probe;
        }
        ends.push_back(end);
        at = end;
    }
    return ends;
}

void append_joined(Spans& chunk, Span span) {
    if (!span.is_protected && !chunk.empty() && !chunk.back().is_protected) {
        chunk.back().text += span.text;
        return;
    }
    chunk.push_back(std::move(span));
}

}  // namespace

std::chrono::milliseconds chunk_deadline(const ModeProfile& profile) {
    std::uint64_t wait = profile.polish_timeout_ms.value_or(3000);
    if (profile.fallback_model) wait = std::max<std::uint64_t>(wait, profile.fallback_after_ms ? *profile.fallback_after_ms + 2000 : 3500);
    wait = std::min<std::uint64_t>(wait, 5000);
    return std::chrono::milliseconds(wait > 25 ? wait - 25 : 0);
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool inside = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const bool space = lib::words::is_white_space(lib::words::next_code_point(text, at));
        if (!space && !inside) ++words;
        inside = !space;
    }
    return words;
}

std::vector<Spans> split_spans(const Spans& spans) {
    std::size_t total = 0;
    for (const auto& span : spans) {
        if (!span.is_protected) total += word_count(span.text);
    }
    if (total <= chunk_words) return {spans};

    std::vector<Spans> chunks;
    Spans current;
    std::size_t counter = 0;
    auto add_piece = [&](std::string_view piece) {
        append_joined(current, Span{std::string(piece), false});
        counter += word_count(piece);
        if (counter >= chunk_words) {
            chunks.push_back(std::move(current));
            current.clear();
            counter = 0;
        }
    };
    for (const auto& span : spans) {
        if (span.is_protected) {
            append_joined(current, span);
            continue;
        }
        std::string_view text = span.text;
        std::size_t start = 0;
        for (std::size_t end : sentence_ends(text)) {
            add_piece(text.substr(start, end - start));
            start = end;
        }
        if (start < text.size()) add_piece(text.substr(start));  // a tail may close a chunk too
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

}  // namespace cleanup::modes::split
