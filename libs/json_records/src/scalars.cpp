// Scalar tables and the number, string and UTF-8 routines that every reader and writer shares.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal.h"

namespace json_records::detail {

namespace {

constexpr IntegerInfo u8_info{"u8", false, 1, 0, 0xFF};
constexpr IntegerInfo u16_info{"u16", false, 2, 0, 0xFFFF};
constexpr IntegerInfo u32_info{"u32", false, 4, 0, 0xFFFFFFFFu};
constexpr IntegerInfo u64_info{"u64", false, 8, 0, std::numeric_limits<std::uint64_t>::max()};
constexpr IntegerInfo i32_info{"i32", true, 4, std::numeric_limits<std::int32_t>::min(),
                               static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())};
constexpr FloatInfo f64_info{"f64", 8};
constexpr FloatInfo f32_info{"f32", 4};
constexpr IntegerInfo i64_info{"i64", true, 8, std::numeric_limits<std::int64_t>::min(),
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};

}  // namespace

const TypeOps bool_ops{Kind::boolean, nullptr};
const TypeOps u8_ops{Kind::integer, &u8_info};
const TypeOps u16_ops{Kind::integer, &u16_info};
const TypeOps u32_ops{Kind::integer, &u32_info};
const TypeOps u64_ops{Kind::integer, &u64_info};
const TypeOps i32_ops{Kind::integer, &i32_info};
const TypeOps i64_ops{Kind::integer, &i64_info};
const TypeOps double_ops{Kind::floating, &f64_info};
const TypeOps float_ops{Kind::floating, &f32_info};
const TypeOps string_ops{Kind::string, nullptr};
const TypeOps uuid_ops{Kind::uuid, nullptr};
const TypeOps uuid_set_ops{Kind::uuid_set, nullptr};
const TypeOps any_ops{Kind::any, nullptr};

const RecordInfo empty_record{"", nullptr, 0, false};

std::uint64_t load_unsigned(const IntegerInfo& info, const void* value) {
    switch (info.size) {
        case 1: return *static_cast<const std::uint8_t*>(value);
        case 2: return *static_cast<const std::uint16_t*>(value);
        case 4: return *static_cast<const std::uint32_t*>(value);
        default: return *static_cast<const std::uint64_t*>(value);
    }
}

std::int64_t load_signed(const IntegerInfo& info, const void* value) {
    switch (info.size) {
        case 1: return *static_cast<const std::int8_t*>(value);
        case 2: return *static_cast<const std::int16_t*>(value);
        case 4: return *static_cast<const std::int32_t*>(value);
        default: return *static_cast<const std::int64_t*>(value);
    }
}

void store_integer(const IntegerInfo& info, void* value, std::uint64_t bits) {
    switch (info.size) {
        case 1: *static_cast<std::uint8_t*>(value) = static_cast<std::uint8_t>(bits); break;
        case 2: *static_cast<std::uint16_t*>(value) = static_cast<std::uint16_t>(bits); break;
        case 4: *static_cast<std::uint32_t*>(value) = static_cast<std::uint32_t>(bits); break;
        default: *static_cast<std::uint64_t*>(value) = bits; break;
    }
}

namespace {

// Lays out the shortest digits that to_chars gave in d.ddde±x form: plain while the power of ten
// of the first digit lies in [min_plain, max_plain], else with an exponent (no plus sign).
void append_shortest(std::string& out, const char* p, const char* const end, int min_plain, int max_plain) {
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    std::size_t count = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[count++] = *p;
        ++p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    const long n = static_cast<long>(count);
    const long point = exponent + 1;  // digits before the decimal point
    const bool plain = exponent >= min_plain && exponent <= max_plain;
    if (plain && exponent >= n - 1) {
        out.append(digits, count);
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else if (plain && point > 0) {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, static_cast<std::size_t>(n - point));
    } else if (plain) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, count);
    } else {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        out += 'e';
        char exp_buffer[8];
        const auto exp_end = std::to_chars(exp_buffer, exp_buffer + sizeof exp_buffer, exponent).ptr;
        out.append(exp_buffer, exp_end);
    }
}

template <class F>
void append_zero_or_shortest(std::string& out, F value, int min_plain, int max_plain) {
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // The shortest digits that read back to the same value of the value's own width.
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    append_shortest(out, buffer, result.ptr, min_plain, max_plain);
}

}  // namespace

void append_double(std::string& out, double value) { append_zero_or_shortest(out, value, -5, 15); }

void append_float(std::string& out, float value) { append_zero_or_shortest(out, value, -6, 12); }

void append_floating(std::string& out, const FloatInfo& info, const void* value) {
    if (info.size == 4) {
        const float f = *static_cast<const float*>(value);
        if (std::isfinite(f))
            append_float(out, f);
        else
            out += "null";
        return;
    }
    const double d = *static_cast<const double*>(value);
    if (std::isfinite(d))
        append_double(out, d);
    else
        out += "null";
}

double floating_as_double(const FloatInfo& info, const void* value) {
    if (info.size == 8) return *static_cast<const double*>(value);
    // The double that its shortest text names, so that 0.1f reaches a value tree as 0.1.
    const float f = *static_cast<const float*>(value);
    if (!std::isfinite(f) || f == 0) return static_cast<double>(f);
    char buffer[40];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, f).ptr;
    double d = 0;
    std::from_chars(buffer, end, d);
    return d;
}

void store_floating(const FloatInfo& info, void* value, double number) {
    if (info.size == 8) {
        *static_cast<double*>(value) = number;
        return;
    }
    // A number past the float's range reads as an infinity of its sign instead of through an
    // undefined conversion; one within half a step of the largest float still rounds to it.
    constexpr double largest = std::numeric_limits<float>::max();
    const double half_step = (largest - static_cast<double>(std::nextafter(std::numeric_limits<float>::max(), 0.0f))) / 2;
    float f;
    if (std::fabs(number) < largest + half_step)
        f = static_cast<float>(std::clamp(number, -largest, largest));
    else
        f = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(number > 0 ? 1 : -1));
    *static_cast<float*>(value) = f;
}

namespace {

// 0: copied as is; 'u': \u00XX; any other: the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}
constexpr std::array<char, 256> escape_table = make_escape_table();

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p < end; ++p) {
        const char escape = escape_table[static_cast<unsigned char>(*p)];
        if (escape == 0) continue;
        out.append(run, p);
        run = p + 1;
        if (escape == 'u') {
            const auto c = static_cast<unsigned char>(*p);
            const char sequence[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(sequence, 6);
        } else {
            const char sequence[2] = {'\\', escape};
            out.append(sequence, 2);
        }
    }
    out.append(run, end);
    out += '"';
}

bool valid_utf8(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= size) {
            std::uint64_t block;
            std::memcpy(&block, data + i, 8);
            if ((block & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = data[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;  // no encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > size) return false;
        if (data[i + 1] < low || data[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((data[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

}  // namespace json_records::detail
