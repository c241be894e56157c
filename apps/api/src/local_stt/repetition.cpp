#include "local_stt/repetition.h"

#include "lib/words.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>

namespace local_stt::repetition {
namespace {

bool is_alnum(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool is_word_char(UChar32 c) { return is_alnum(c) || c == 0x27 || c == 0x2019; }

std::string lowercase(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))).toLower().toUTF8String(out);
    return out;
}

constexpr std::size_t longest_phrase = 8;

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    std::optional<std::size_t> open;
    while (at < length) {
        const std::int32_t here = at;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        const bool word = c >= 0 && is_word_char(c);
        if (word && !open) open = static_cast<std::size_t>(here);
        if (!word && open) {
            tokens.push_back(Token{*open, static_cast<std::size_t>(here), lowercase(text.substr(*open, here - *open))});
            open.reset();
        }
    }
    if (open) tokens.push_back(Token{*open, text.size(), lowercase(text.substr(*open))});
    return tokens;
}

std::optional<RecognitionLoop> detect_loop(std::string_view text) {
    const auto tokens = tokenize(text);
    const std::size_t n = tokens.size();
    auto same = [&tokens](std::size_t a, std::size_t b, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i)
            if (tokens[a + i].word != tokens[b + i].word) return false;
        return true;
    };
    struct Candidate {
        std::size_t start = 0, length = 0, repeats = 0, covered = 0;
    };
    std::optional<Candidate> best;
    for (std::size_t k = 1; k <= longest_phrase; ++k) {
        // A start inside a run already counted for this k repeats no more often than that run,
        // and starts later: it can never be chosen, so it is skipped. This keeps the scan linear.
        std::size_t next_start = 0;
        for (std::size_t b = next_start; b + 2 * k <= n; ++b) {
            if (b < next_start) continue;
            std::size_t d = 1;
            while (b + k * (d + 1) <= n && same(b, b + k * d, k)) ++d;
            if (d >= 2) next_start = b + (d - 1) * k + 1;
            if (!(d >= 4 || (k >= 2 && d >= 3))) continue;
            const std::size_t covered = d * k;
            const bool better = !best || covered > best->covered ||
                                (covered == best->covered && (b < best->start || (b == best->start && k < best->length)));
            if (better) best = Candidate{b, k, d, covered};
        }
    }
    if (!best) return std::nullopt;
    return RecognitionLoop{tokens[best->start + best->length - 1].end, tokens[best->start + best->covered - 1].end,
                           best->repeats};
}

std::string collapse_loop(std::string_view text, const RecognitionLoop& loop) {
    return std::string(text.substr(0, loop.keep_end)) + std::string(text.substr(loop.run_end));
}

bool drops_sign_off(const std::vector<SegmentView>& segments, double window_seconds) {
    if (segments.size() < 2) return false;
    const auto& last = segments.back();
    if (!(last.start >= window_seconds - 1.0)) return false;
    const auto words = lib::words::words_with_apostrophes(last.text);
    static const std::array<std::vector<std::string>, 5> phrases = {{{"you"},
                                                                     {"thank", "you"},
                                                                     {"thanks", "for", "watching"},
                                                                     {"thank", "you", "for", "watching"},
                                                                     {"bye"}}};
    for (const auto& p : phrases)
        if (words == p) return true;
    return false;
}

}  // namespace local_stt::repetition
