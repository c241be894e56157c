#include "cleanup/text.h"

#include "cleanup/validation/same_words.h"
#include "lib/words.h"
#include "local_stt/text.h"

#include <asio/awaitable.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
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

// Every character changed is encoded as 0xE2 0x80 <last>; by its last byte it becomes one plain
// byte or is a dash with rules of its own. `keep` is any other 0xE2, copied as it is.
enum Kind : std::uint8_t { keep = 0, quote = 1, hyphen = 2, dash = 3 };

constexpr std::array<std::uint8_t, 256> kind_by_last = [] {
    std::array<std::uint8_t, 256> kinds{};
    kinds[0x98] = kinds[0x99] = quote;
    kinds[0x91] = hyphen;
    kinds[0x93] = kinds[0x94] = dash;
    return kinds;
}();
constexpr char written[3] = {'\xE2', '\'', '-'};
constexpr std::uint8_t read_length[3] = {1, 3, 3};

// What a dash puts after the character before it (spaces and tabs already dropped): a bullet
// hyphen at the start of a line, nothing after , . : ; ! ?, else a comma. The start of the text
// reads as a line start.
constexpr std::array<char, 256> dash_mark_after = [] {
    std::array<char, 256> marks{};
    marks.fill(',');
    marks['\n'] = '-';
    for (char c : {',', '.', ':', ';', '!', '?'}) marks[static_cast<unsigned char>(c)] = '\0';
    return marks;
}();

// What the dash rules ask of a byte.
enum ByteClass : std::uint8_t { digit = 1, blank = 2, ascii_white = 4 };
constexpr std::array<std::uint8_t, 256> byte_class = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = '0'; c <= '9'; ++c) classes[c] = digit;
    for (int c = '\t'; c <= '\r'; ++c) classes[c] = ascii_white;
    classes[' '] = ascii_white | blank;
    classes['\t'] |= blank;
    return classes;
}();

constexpr std::size_t window = 64;
// A window is scanned only with this much text from its start: a run copied in blocks of 32 may
// read up to 31 bytes past the window, and a change's two trailing bytes lie inside the text.
constexpr std::size_t window_reach = window + 32;

// Bit k set when p[k] is 0xE2, for k < 64.
std::uint64_t lead_bytes(const char* p) {
#if defined(__SSE2__)
    const __m128i lead = _mm_set1_epi8(static_cast<char>(0xE2));
    const auto bits = [&](int at) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lead))));
    };
    return bits(0) | bits(16) << 16 | bits(32) << 32 | bits(48) << 48;
#else
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < window; ++k)
        mask |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k]) == 0xE2) << k;
    return mask;
#endif
}

}  // namespace

std::string normalize_punctuation(std::string_view text) {
    // A text without 0xE2 is its own result, and the part before the first one is kept as it is.
    const void* first = std::memchr(text.data(), 0xE2, text.size());
    if (first == nullptr) return std::string(text);

    // The result is never longer than the text (each change shortens it or keeps its length), so
    // it is built in a buffer of the text's size: [base, w) is the result so far. w - base never
    // exceeds s - src, so a block stored at w ends inside the buffer whenever one read at s ends in
    // the text. Zeroing the buffer costs less than filling it with a copy that is overwritten.
    const char* const src = text.data();
    const char* const end = src + text.size();
    const char* s = static_cast<const char*>(first);
    std::string out(text.size(), '\0');
    char* const base = out.data();
    std::memcpy(base, src, static_cast<std::size_t>(s - src));
    char* w = base + (s - src);

    // The bytes [s, to) copied unchanged; whole blocks may store past `to`, which later writes
    // cover or the final size cuts off.
    const auto copy_run = [&](const char* to) __attribute__((always_inline)) {
#if defined(__SSE2__)
        // Two blocks whatever the length, as most runs are shorter: no branch on it then.
        const auto copy_block = [&](std::size_t at) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
        };
        copy_block(0);
        copy_block(16);
        while (to - s > 32) {
            w += 32;
            s += 32;
            copy_block(0);
            copy_block(16);
        }
        w += to - s;
        s = to;
#else
        while (s < to) *w++ = *s++;
#endif
    };

    // The 0xE2 at s, with what it changes; s moves past what it used. [run, s) is the run copied
    // just before it: the result's last bytes are read back from the text while they lie in it, as
    // a read of a byte just stored in a block waits for that store to land.
    const char* run = s;
    // `near_end`: whether the two bytes after s may lie past the end (never inside a window).
    const auto change = [&](auto near_end) __attribute__((always_inline)) {
        const auto kind = (!near_end || end - s >= 3) && static_cast<unsigned char>(s[1]) == 0x80
                              ? kind_by_last[static_cast<unsigned char>(s[2])]
                              : std::uint8_t{keep};
        if (kind != dash) {
            *w++ = written[kind];
            s += read_length[kind];
            return;
        }
        // The result's last byte; the start of the text reads as a line start.
        const char* copied = s;
        const auto last = [&] {
            return static_cast<unsigned char>(copied != run ? copied[-1] : w != base ? w[-1] : '\n');
        };
        const char* next = s + 3;
        auto before = last();
        auto ahead = next < end ? static_cast<unsigned char>(*next) : std::uint8_t{0};
        // A range between two digits keeps its form.
        if (byte_class[before] & byte_class[ahead] & digit) {
            *w++ = '-';
            s = next;
            return;
        }
        while (byte_class[before] & blank) {
            --w;
            copied -= copied != run;
            before = last();
        }
        const char mark = dash_mark_after[before];
        *w = mark;
        w += mark != '\0';
        while (byte_class[ahead] & blank) {
            ++next;
            ahead = next < end ? static_cast<unsigned char>(*next) : std::uint8_t{0};
        }
        s = next;
        if (next == end) return;
        bool white = byte_class[ahead] & ascii_white;
        if (ahead >= 0x80) {
            std::size_t at = static_cast<std::size_t>(next - src);
            white = lib::words::is_white_space(lib::words::next_code_point(text, at));
        }
        *w = ' ';
        w += !white;
    };

    // A window of 64 bytes at a time: its 0xE2 positions found at once, the runs between them
    // copied whole. A change never reads past a 0xE2 it has not dealt with (a dash skips only
    // spaces and tabs), so every position left in the mask lies at or after s.
    while (static_cast<std::size_t>(end - s) >= window_reach) {
        const char* const start = s;
        for (std::uint64_t leads = lead_bytes(start); leads != 0; leads &= leads - 1) {
            run = s;
            copy_run(start + std::countr_zero(leads));
            change(std::false_type{});
        }
        if (s < start + window) copy_run(start + window);
    }
    while (s < end) {
        const void* lead = std::memchr(s, 0xE2, static_cast<std::size_t>(end - s));
        const char* to = lead ? static_cast<const char*>(lead) : end;
        run = s;
        while (s < to) *w++ = *s++;
        if (s == end) break;
        change(std::true_type{});
    }
    out.resize(static_cast<std::size_t>(w - base));
    return out;
}

}  // namespace cleanup::text
