#include "cleanup/validation/repair.h"

#include "cleanup/validation/coverage.h"
#include "cleanup/validation/polish.h"
#include "cleanup/validation/tokenize.h"
#include "lib/words.h"
#include "local_stt/text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <unordered_map>

namespace cleanup::validation::repair {
namespace {

bool is_terminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == 0x2026; }

bool has_alphanumeric(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size())
        if (lib::words::is_alphanumeric(lib::words::next_code_point(text, at))) return true;
    return false;
}

using TokenSet = std::vector<std::uint32_t>;  // sorted interned token ids

TokenSet merged(const TokenSet& a, const TokenSet& b) {
    TokenSet out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

class Interner {
public:
    TokenSet token_set(std::string_view text) {
        TokenSet ids;
        for (auto& token : tokenize(text).tokens) {
            const auto at = ids_.try_emplace(std::move(token), static_cast<std::uint32_t>(ids_.size())).first;
            ids.push_back(at->second);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }
    std::size_t size() const { return ids_.size(); }

private:
    std::unordered_map<std::string, std::uint32_t> ids_;
};

// The unions of one, two and three consecutive segments starting at each segment.
std::vector<std::array<TokenSet, 3>> window_unions(const std::vector<TokenSet>& sets) {
    std::vector<std::array<TokenSet, 3>> out(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        out[i][0] = sets[i];
        if (i + 1 < sets.size()) out[i][1] = merged(sets[i], sets[i + 1]);
        if (i + 2 < sets.size()) out[i][2] = merged(out[i][1], sets[i + 2]);
    }
    return out;
}

struct Cell {
    bool reached = false;
    std::int64_t score = 0;
    std::uint8_t source_count = 0;
    std::uint8_t polished_count = 0;
};

struct Shape {
    std::size_t a, b;
};
constexpr std::array<Shape, 6> shapes = {{{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 3}, {3, 1}}};

struct Block {
    std::size_t source_start, source_count, polished_start, polished_count;
};

// The chain of blocks with the best score that consumes both segment lists, in text order; none when
// no chain of the six shapes does.
std::optional<std::vector<Block>> align(const std::vector<TokenSet>& source, const std::vector<TokenSet>& polished,
                                        std::size_t id_count) {
    const std::size_t n = source.size(), m = polished.size();
    const auto source_windows = window_unions(source);
    const auto polished_windows = window_unions(polished);
    std::vector<Cell> cells((n + 1) * (m + 1));
    auto cell = [&](std::size_t i, std::size_t j) -> Cell& { return cells[i * (m + 1) + j]; };
    cell(0, 0).reached = true;
    // Bit a of in_source[id]: the token is in the union of source segments i .. i + a - 1.
    std::vector<std::uint8_t> in_source(id_count, 0);
    for (std::size_t i = 0; i <= n; ++i) {
        for (std::size_t a = 1; a <= 3 && i + a <= n; ++a)
            for (const auto id : source_windows[i][a - 1]) in_source[id] |= static_cast<std::uint8_t>(1u << a);
        for (std::size_t j = 0; j <= m; ++j) {
            const Cell from = cell(i, j);
            if (!from.reached) continue;
            for (const auto [a, b] : shapes) {
                if (i + a > n || j + b > m) continue;
                const TokenSet& B = polished_windows[j][b - 1];
                std::int64_t common = 0;
                for (const auto id : B) common += (in_source[id] >> a) & 1u;
                const auto size_a = static_cast<std::int64_t>(source_windows[i][a - 1].size());
                const auto size_b = static_cast<std::int64_t>(B.size());
                const std::int64_t candidate = from.score + 2 + 4 * common - size_a - size_b -
                                               static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
                Cell& to = cell(i + a, j + b);
                if (!to.reached || candidate > to.score)
                    to = Cell{true, candidate, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
            }
        }
        for (std::size_t a = 1; a <= 3 && i + a <= n; ++a)
            for (const auto id : source_windows[i][a - 1]) in_source[id] = 0;
    }
    if (!cell(n, m).reached) return std::nullopt;
    std::vector<Block> blocks;
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
        const Cell& c = cell(i, j);
        blocks.push_back(Block{i - c.source_count, c.source_count, j - c.polished_count, c.polished_count});
        i -= c.source_count;
        j -= c.polished_count;
    }
    std::reverse(blocks.begin(), blocks.end());
    return blocks;
}

}  // namespace

std::vector<Segment> split_sentences(std::string_view text) {
    std::vector<Segment> segments;
    std::size_t start = 0;
    auto cut = [&](std::size_t end) {
        if (segments.empty() || has_alphanumeric(text.substr(start, end - start)))
            segments.push_back(Segment{start, end});
        else
            segments.back().end = end;
        start = end;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = lib::words::next_code_point(text, at);
        bool ends = c == U'\n';
        if (!ends && is_terminator(c)) {
            std::size_t peek = at;
            ends = at == text.size() || lib::words::is_white_space(lib::words::next_code_point(text, peek));
        }
        if (!ends) continue;
        while (at < text.size()) {
            std::size_t next = at;
            if (!lib::words::is_white_space(lib::words::next_code_point(text, next))) break;
            at = next;
        }
        cut(at);
    }
    if (start < text.size()) cut(text.size());
    return segments;
}

std::optional<Repaired> repair_polish(std::string_view source, std::string_view polished, const Formatting& formatting,
                                      PolishCheck polish_check) {
    const auto source_segments = split_sentences(source);
    const auto polished_segments = split_sentences(polished);
    if (source_segments.size() > max_sentences || polished_segments.size() > max_sentences) return std::nullopt;

    Interner interner;
    std::vector<TokenSet> source_sets, polished_sets;
    for (const auto& s : source_segments) source_sets.push_back(interner.token_set(source.substr(s.start, s.end - s.start)));
    for (const auto& s : polished_segments)
        polished_sets.push_back(interner.token_set(polished.substr(s.start, s.end - s.start)));
    const auto blocks = align(source_sets, polished_sets, interner.size());
    if (!blocks) return std::nullopt;

    Repaired out;
    bool kept = false;
    for (const auto& block : *blocks) {
        const std::size_t s0 = source_segments[block.source_start].start;
        const std::size_t s1 = source_segments[block.source_start + block.source_count - 1].end;
        const std::size_t p0 = polished_segments[block.polished_start].start;
        const std::size_t p1 = polished_segments[block.polished_start + block.polished_count - 1].end;
        const auto source_slice = source.substr(s0, s1 - s0);
        const auto polished_slice = polished.substr(p0, p1 - p0);
        if (polish::rejection_reason(source_slice, polished_slice, formatting, polish_check)) {
            out.text += local_stt::trim_white_space(source_slice);
            out.text += polished_slice.substr(local_stt::trim_white_space_end(polished_slice).size());
            out.restored += static_cast<std::uint32_t>(block.source_count);
        } else {
            out.text += polished_slice;
            kept = true;
        }
    }
    if (out.restored == 0 || !kept) return std::nullopt;
    if (polish::rejection_reason(source, out.text, formatting, polish_check)) return std::nullopt;
    return out;
}

api::Result<void> check_polish(std::string_view source, std::string_view candidate, const Formatting& formatting,
                               PolishCheck polish_check) {
    if (!polish::rejection_reason(source, candidate, formatting, polish_check)) return {};
    return base::fail(
        api::ApiError::make(api::ErrorCode::invalid_provider_response, std::string(polish_error_message), true));
}

std::optional<std::string_view> polish_rejection(std::string_view source, std::string_view candidate,
                                                 const Formatting& formatting, PolishCheck polish_check) {
    return polish::rejection_reason(source, candidate, formatting, polish_check);
}

bool drops_content(std::string_view source, std::string_view candidate) { return coverage::compare(source, candidate); }

}  // namespace cleanup::validation::repair
