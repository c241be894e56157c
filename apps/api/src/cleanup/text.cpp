#include "cleanup/text.h"

#include "cleanup/validation/same_words.h"
#include "lib/words.h"
#include "local_stt/text.h"

#include <asio/awaitable.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace cleanup::text {
namespace {

bool is_blank(std::string_view text) { return local_stt::trim_white_space(text).empty(); }

api::ApiError invalid_reply(std::string_view message) {
    return api::ApiError::make(api::ErrorCode::invalid_provider_response, std::string(message), true);
}

}  // namespace

std::vector<TextSegment> split_protected(std::string_view text) {
    std::vector<TextSegment> segments;
    std::size_t plain_start = 0, at = 0;
    while (at < text.size()) {
        const std::size_t word_start = at;
        std::size_t word_end = at;
        while (word_end < text.size()) {
            std::size_t next = word_end;
            if (lib::words::is_white_space(lib::words::next_code_point(text, next))) break;
            word_end = next;
        }
        const auto word = text.substr(word_start, word_end - word_start);
        if (!word.empty() && word.find('@') != std::string_view::npos) {
            if (word_start > plain_start)
                segments.push_back({TextSegment::Kind::plain, text.substr(plain_start, word_start - plain_start)});
            segments.push_back({TextSegment::Kind::protected_word, word});
            plain_start = word_end;
        }
        at = word_end;
        while (at < text.size()) {
            std::size_t next = at;
            if (!lib::words::is_white_space(lib::words::next_code_point(text, next))) break;
            at = next;
        }
    }
    if (plain_start < text.size()) segments.push_back({TextSegment::Kind::plain, text.substr(plain_start)});
    return segments;
}

std::string rebuild_segment(const TextSegment& segment, const std::vector<std::string>& replies,
                            std::size_t& next_reply) {
    // Without a reply left (the reply count is checked first) the segment keeps its own text.
    if (segment.kind == TextSegment::Kind::protected_word || is_blank(segment.text) || next_reply >= replies.size())
        return std::string(segment.text);
    const auto inner = local_stt::trim_white_space(segment.text);
    const std::size_t lead = static_cast<std::size_t>(inner.data() - segment.text.data());
    std::string out(segment.text.substr(0, lead));
    out += local_stt::trim_white_space(replies[next_reply++]);
    out += segment.text.substr(lead + inner.size());
    return out;
}

rt::Task<api::Result<std::string>> clean_transcript(std::string text, vocabulary::Vocabulary vocabulary,
                                                    providers::ModelSelection selection, CleanupServices services) {
    if (text.size() > max_text_bytes)
        co_return base::fail(
            api::ApiError::make(api::ErrorCode::unsupported_capability, std::string(too_long_message), false));
    auto pieces = services.apply_vocabulary(text, vocabulary);
    if (!pieces) co_return base::fail(std::move(pieces.error()));

    std::vector<std::vector<TextSegment>> plain_segments;
    std::vector<std::string> spans;
    for (const auto& piece : *pieces) {
        if (piece.is_protected) continue;
        plain_segments.push_back(split_protected(piece.text));
        for (const auto& segment : plain_segments.back())
            if (segment.kind == TextSegment::Kind::plain && !is_blank(segment.text)) spans.emplace_back(segment.text);
    }

    std::vector<std::string> replies;
    if (!spans.empty()) {
        auto formatted = co_await services.format_spans(selection, spans);
        if (!formatted) co_return base::fail(std::move(formatted.error()));
        replies = std::move(*formatted);
        if (replies.size() != spans.size()) co_return base::fail(invalid_reply(span_count_message));
        for (std::size_t k = 0; k < spans.size(); ++k) {
            if (replies[k].size() > 3 * spans[k].size() + 128) co_return base::fail(invalid_reply(excessive_message));
            if (!validation::same_words(spans[k], replies[k], false, false))
                co_return base::fail(invalid_reply(changed_message));
        }
    }

    std::vector<std::string> rebuilt;
    rebuilt.reserve(plain_segments.size());
    std::size_t next_reply = 0;
    for (const auto& segments : plain_segments) {
        std::string piece_text;
        for (const auto& segment : segments) piece_text += rebuild_segment(segment, replies, next_reply);
        rebuilt.push_back(std::move(piece_text));
    }
    co_return services.replace_plain_pieces(*pieces, std::move(rebuilt));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The marks after which a dash needs no comma of its own.
bool ends_clause(char c) { return c == ',' || c == '.' || c == ':' || c == ';' || c == '!' || c == '?'; }

}  // namespace

std::string normalize_punctuation(std::string_view text) {
    // Every character changed here is encoded as 0xE2 0x80 0x..: a text without 0xE2 is its own
    // result, and the part before the first one is kept as it is.
    const void* first = std::memchr(text.data(), 0xE2, text.size());
    if (first == nullptr) return std::string(text);

    // The result is never longer than the text (each change shortens it or keeps its length), so
    // it is built over a copy of the text: [base, w) is the result so far, and every write lands
    // at or after w, never past the position read from.
    std::string out(text);
    char* const base = out.data();
    const char* const src = text.data();
    const char* const end = src + text.size();
    const char* s = static_cast<const char*>(first);
    char* w = base + (s - src);

    while (s < end) {
        // Up to the next 0xE2 a block at a time; each block is stored whole, which is safe since
        // w <= s, and w moves on only over the bytes before the 0xE2.
        bool found = false;
#if defined(__SSE2__)
        const __m128i lead_bytes = _mm_set1_epi8(static_cast<char>(0xE2));
        while (end - s >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
            const auto leads = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lead_bytes)));
            if (leads != 0) {
                const int skip = std::countr_zero(leads);
                w += skip;
                s += skip;
                found = true;
                break;
            }
            w += 16;
            s += 16;
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            while (!found && end - s >= 8) {
                std::uint64_t word;
                std::memcpy(&word, s, 8);
                std::memcpy(w, &word, 8);
                // The lowest byte equal to 0xE2 (bytes above it may be reported falsely).
                const std::uint64_t x = word ^ 0xE2E2E2E2E2E2E2E2ULL;
                const std::uint64_t leads = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
                if (leads != 0) {
                    const int skip = std::countr_zero(leads) / 8;
                    w += skip;
                    s += skip;
                    found = true;
                    break;
                }
                w += 8;
                s += 8;
            }
        }
        if (!found) {
            while (s < end && static_cast<unsigned char>(*s) != 0xE2) *w++ = *s++;
            if (s == end) break;
        }
        // Only 0xE2 0x80 0x91/93/94/98/99 change; any other 0xE2 is copied and the scan goes on
        // after it.
        if (end - s < 3 || static_cast<unsigned char>(s[1]) != 0x80) {
            *w++ = *s++;
            continue;
        }
        const auto last = static_cast<unsigned char>(s[2]);
        if (last == 0x98 || last == 0x99) {
            *w++ = '\'';
            s += 3;
            continue;
        }
        if (last == 0x91) {
            *w++ = '-';
            s += 3;
            continue;
        }
        if (last != 0x93 && last != 0x94) {
            *w++ = *s++;
            continue;
        }
        const char* next = s + 3;
        // A range between two digits keeps its form.
        if (w != base && is_digit(w[-1]) && next < end && is_digit(*next)) {
            *w++ = '-';
            s = next;
            continue;
        }
        while (w != base && (w[-1] == ' ' || w[-1] == '\t')) --w;
        if (w == base || w[-1] == '\n') {
            *w++ = '-';
        } else if (!ends_clause(w[-1])) {
            *w++ = ',';
        }
        while (next < end && (*next == ' ' || *next == '\t')) ++next;
        if (next < end) {
            const auto ahead = static_cast<unsigned char>(*next);
            std::size_t at = static_cast<std::size_t>(next - src);
            const bool white = ahead < 0x80 ? ahead == ' ' || (ahead >= '\t' && ahead <= '\r')
                                            : lib::words::is_white_space(lib::words::next_code_point(text, at));
            if (!white) *w++ = ' ';
        }
        s = next;
    }
    out.resize(static_cast<std::size_t>(w - base));
    return out;
}

}  // namespace cleanup::text
