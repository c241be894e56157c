#include "cleanup/text.h"

#include "cleanup/validation/same_words.h"
#include "lib/words.h"
#include "local_stt/text.h"

#include <asio/awaitable.hpp>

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

// The code point at `at` and its length; an undecodable byte stands for itself (length 1) and is
// never one of the characters normalize_punctuation changes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else {
        return {0xFFFFFFFF, 1};
    }
    if (at + length > text.size()) return {0xFFFFFFFF, 1};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}


bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalize_punctuation(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Every character changed here is encoded as 0xE2 0x80 0x..; the runs between are copied
        // whole (0xE2 is never a continuation byte, so a run never splits a character).
        const void* lead = std::memchr(text.data() + i, 0xE2, text.size() - i);
        const std::size_t at = lead == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lead) - text.data());
        out.append(text.substr(i, at - i));
        i = at;
        if (i == text.size()) break;
        const auto [c, length] = code_point_at(text, i);
        if (c == 0x2018 || c == 0x2019) {
            out += '\'';
            i += length;
            continue;
        }
        if (c == 0x2011) {
            out += '-';
            i += length;
            continue;
        }
        if (c != 0x2013 && c != 0x2014) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        const std::size_t next = i + length;
        // A range between two digits keeps its form.
        if (!out.empty() && is_digit(out.back()) && next < text.size() && is_digit(text[next])) {
            out += '-';
            i = next;
            continue;
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        if (out.empty() || out.back() == '\n') {
            out += '-';
        } else if (std::string_view(",.:;!?").find(out.back()) == std::string_view::npos) {
            out += ',';
        }
        std::size_t resume = next;
        while (resume < text.size() && (text[resume] == ' ' || text[resume] == '\t')) ++resume;
        if (resume < text.size() && !lib::words::is_white_space(code_point_at(text, resume).first)) out += ' ';
        i = resume;
    }
    return out;
}

}  // namespace cleanup::text
