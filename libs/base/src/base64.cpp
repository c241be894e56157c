#include "base/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

// Two characters for each 12-bit value, stored so that copying an entry to memory puts them in order.
constexpr std::array<std::uint16_t, 4096> pair_table() {
    std::array<std::uint16_t, 4096> table{};
    for (std::size_t v = 0; v < table.size(); ++v) {
        const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v >> 6]));
        const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v & 63]));
        table[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | (second << 8))
                                                              : static_cast<std::uint16_t>((first << 8) | second);
    }
    return table;
}

// The eight bytes at `p` as one number, the first byte most significant.
std::uint64_t load_big_endian(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

#if defined(__x86_64__)
// 24 bytes become 32 characters, eight groups of three at once; the loads read 28 bytes.
// After Muła and Lemire's AVX2 encoder: spread each group over a 32-bit lane, cut the four 6-bit
// values out with two multiplies, then map each to its character by adding a per-range offset.
__attribute__((target("avx2"))) void encode_avx2(const std::uint8_t*& in, std::size_t& left, char*& out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    while (left >= 28) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        const __m256i groups = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(ac, bd);
        // 0-25 pick entry 13, 26-51 entry 0, 52-63 entries 1-12.
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values), _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
        in += 24;
        left -= 24;
        out += 32;
    }
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

char* write_base64(std::span<const std::uint8_t> bytes, char* out) {
    static constexpr auto pairs = pair_table();
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
#if defined(__x86_64__)
    if (left >= 28 && has_avx2()) encode_avx2(in, left, out);
#endif
    // Six bytes become eight characters; the load reads two bytes past them, so it stops early.
    while (left >= 8) {
        const std::uint64_t v = load_big_endian(in);
        const std::uint16_t quarters[4] = {pairs[(v >> 52) & 0xFFF], pairs[(v >> 40) & 0xFFF], pairs[(v >> 28) & 0xFFF],
                                           pairs[(v >> 16) & 0xFFF]};
        std::memcpy(out, quarters, sizeof quarters);
        out += 8;
        in += 6;
        left -= 6;
    }
    for (; left >= 3; in += 3, left -= 3) {
        const std::uint32_t v = (static_cast<std::uint32_t>(in[0]) << 16) | (static_cast<std::uint32_t>(in[1]) << 8) | in[2];
        const std::uint16_t halves[2] = {pairs[v >> 12], pairs[v & 0xFFF]};
        std::memcpy(out, halves, sizeof halves);
        out += 4;
    }
    if (left > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(in[0]) << 16;
        if (left == 2) v |= static_cast<std::uint32_t>(in[1]) << 8;
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = left == 2 ? alphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return out;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(base64_length(bytes.size())));
    write_base64(bytes, out.data() + start);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
    static constexpr auto table = decode_table();
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const std::int8_t d = table[static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)])];
            if (d < 0) return std::nullopt;
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
        // Bits beyond the last byte must be zero in canonical text.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    }
    return out;
}

}  // namespace base
