// The strict pull reader: one pass over the bytes straight into the described value.
//
// Nesting is bounded by the budget of 128 (every array and object that is read or buffered takes
// one unit), so the recursion of the readers below is at most 127 levels deep; skipped values are
// walked with an explicit stack and take no budget.
//
// Positions follow two rules: an error at a byte the reader looked at but did not take points
// just after that byte (`peek_error`), an error raised after a token was taken points just after
// it (`error`). Data errors are raised without a position; the innermost container that is being
// read gives them the position it stands at once its closing bracket has been looked for.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal.h"
#include "json_records/records.h"

namespace json_records::detail {
namespace {

struct Number {
    enum class Type : std::uint8_t { u64, i64, f64 } type = Type::u64;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
};

struct Segment {
    enum class Type : std::uint8_t { key, index, variant, unknown };
    Type type = Type::unknown;
    std::size_t index = 0;
    std::string key;
};

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 4);
    }
}

// A buffered value or a value tree being built from the text.
struct BufferedBuilder {
    using Node = Buffered;
    static void set_null(Node& n) { n.type = Buffered::Type::null; }
    static void set_bool(Node& n, bool b) {
        n.type = Buffered::Type::boolean;
        n.boolean = b;
    }
    static void set_number(Node& n, const Number& number) {
        switch (number.type) {
            case Number::Type::u64:
                n.type = Buffered::Type::u64;
                n.u64 = number.u64;
                break;
            case Number::Type::i64:
                n.type = Buffered::Type::i64;
                n.i64 = number.i64;
                break;
            case Number::Type::f64:
                n.type = Buffered::Type::f64;
                n.f64 = number.f64;
                break;
        }
    }
    static void set_string(Node& n, std::string_view text) {
        n.type = Buffered::Type::string;
        n.text.assign(text);
    }
    static void set_array(Node& n) { n.type = Buffered::Type::array; }
    static Node& push(Node& n) { return n.items.emplace_back(); }
    static void set_object(Node& n) { n.type = Buffered::Type::object; }
    static Node& insert(Node& n, std::string_view key) {
        auto& member = n.members.emplace_back();
        member.key.assign(key);
        return member.value;
    }
};

struct TreeBuilder {
    using Node = nlohmann::json;
    static void set_null(Node& n) { n = nullptr; }
    static void set_bool(Node& n, bool b) { n = b; }
    static void set_number(Node& n, const Number& number) {
        switch (number.type) {
            case Number::Type::u64: n = number.u64; break;
            case Number::Type::i64: n = number.i64; break;
            case Number::Type::f64: n = number.f64; break;
        }
    }
    static void set_string(Node& n, std::string_view text) { n = std::string(text); }
    static void set_array(Node& n) { n = nlohmann::json::array(); }
    static Node& push(Node& n) {
        n.get_ref<nlohmann::json::array_t&>().emplace_back();
        return n.get_ref<nlohmann::json::array_t&>().back();
    }
    static void set_object(Node& n) { n = nlohmann::json::object(); }
    static bool holds(const Node& n, std::string_view key) {
        return n.get_ref<const nlohmann::json::object_t&>().count(std::string(key)) != 0;
    }
    static Node& insert(Node& n, std::string_view key) {
        // A repeated key keeps its last value, unless the reader refuses repeated names first.
        auto& slot = n.get_ref<nlohmann::json::object_t&>()[std::string(key)];
        slot = nullptr;
        return slot;
    }
};

class TextReader {
public:
    TextReader(std::string_view input, bool validate_utf8, bool record_path, bool unique_names = false)
        : data_(reinterpret_cast<const unsigned char*>(input.data())),
          size_(input.size()),
          validate_utf8_(validate_utf8),
          record_path_(record_path),
          unique_names_(unique_names) {}

    bool read_document(const TypeOps& type, void* out) {
        if (!read(type, out)) {
            // A tagged enum at the top has no enclosing record to place its error.
            fix_position();
            return false;
        }
        if (whitespace() >= 0) return peek_error(ErrorCode::trailing_characters, false);
        return true;
    }

    ReadError take_error() { return std::move(error_); }

private:
    // ---- errors ----

    void position_at(std::size_t index) {
        std::size_t line_start = 0;
        std::size_t line = 1;
        for (std::size_t i = 0; i < index; ++i) {
            if (data_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        error_.line = line;
        error_.column = index - line_start;
        positioned_ = true;
    }

    void capture_path() {
        if (!record_path_) return;
        std::string path;
        bool named = false;
        bool first = true;
        for (const auto& segment : path_) {
            if (segment.type != Segment::Type::index && !first) path += '.';
            switch (segment.type) {
                case Segment::Type::key:
                case Segment::Type::variant:
                    path += segment.key;
                    named = true;
                    break;
                case Segment::Type::index:
                    path += '[';
                    path += std::to_string(segment.index);
                    path += ']';
                    named = true;
                    break;
                case Segment::Type::unknown: path += '?'; break;
            }
            first = false;
        }
        if (named) error_.path = std::move(path);
    }

    bool syntax_error(ErrorCode code, std::size_t index, bool with_path = true) {
        error_.code = code;
        error_.kind = kind_of(code);
        error_.message = syntax_message(code);
        position_at(index);
        if (with_path) capture_path();
        return false;
    }
    bool error(ErrorCode code) { return syntax_error(code, index_); }
    bool peek_error(ErrorCode code, bool with_path = true) {
        return syntax_error(code, std::min(size_, index_ + 1), with_path);
    }

    bool data_error(ErrorCode code, std::string message) {
        error_.code = code;
        error_.kind = ErrorKind::data;
        error_.message = std::move(message);
        capture_path();
        return false;
    }

    void fix_position() {
        if (!positioned_) position_at(index_);
    }

    // ---- path steps (request bodies only) ----

    void push_unknown() {
        if (record_path_) path_.push_back({Segment::Type::unknown, 0, {}});
    }
    void push_index(std::size_t index) {
        if (record_path_) path_.push_back({Segment::Type::index, index, {}});
    }
    void push_variant(std::string_view word) {
        if (record_path_) path_.push_back({Segment::Type::variant, 0, std::string(word)});
    }
    void name_top(std::string_view key) {
        if (record_path_) {
            path_.back().type = Segment::Type::key;
            path_.back().key.assign(key);
        }
    }
    void pop() {
        if (record_path_) path_.pop_back();
    }

    // ---- bytes ----

    // Skips white space and returns the next byte, or -1 at the end.
    int whitespace() {
        while (index_ < size_) {
            const unsigned char c = data_[index_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
                ++index_;
            else
                return c;
        }
        return -1;
    }

    int peek() const { return index_ < size_ ? data_[index_] : -1; }

    bool enter() {
        if (--depth_ == 0) return peek_error(ErrorCode::recursion_limit_exceeded);
        ++index_;
        return true;
    }
    void leave() { ++depth_; }

    bool ident(const char* rest) {
        for (; *rest != 0; ++rest) {
            if (index_ >= size_) return error(ErrorCode::eof_while_parsing_value);
            if (data_[index_++] != static_cast<unsigned char>(*rest)) return error(ErrorCode::expected_ident);
        }
        return true;
    }

    // The closing check of an object or list that was read without fault.
    bool end_object() {
        const int c = whitespace();
        if (c == '}') {
            ++index_;
            return true;
        }
        if (c == ',') return peek_error(ErrorCode::trailing_comma);
        if (c < 0) return peek_error(ErrorCode::eof_while_parsing_object);
        return peek_error(ErrorCode::trailing_characters);
    }
    bool end_list() {
        const int c = whitespace();
        if (c == ']') {
            ++index_;
            return true;
        }
        if (c == ',') {
            ++index_;
            if (whitespace() == ']') return peek_error(ErrorCode::trailing_comma);
            return peek_error(ErrorCode::trailing_characters);
        }
        if (c < 0) return peek_error(ErrorCode::eof_while_parsing_list);
        return peek_error(ErrorCode::trailing_characters);
    }
    // After a fault inside, the closing bracket is still looked for; its own errors are dropped.
    void close_object_after_failure() {
        if (whitespace() == '}') ++index_;
    }
    void close_list_after_failure() {
        const int c = whitespace();
        if (c == ']') {
            ++index_;
        } else if (c == ',') {
            ++index_;
            whitespace();
        }
    }

    // Before an object member: separators, then the opening quote of its key (not taken).
    // Returns 1 for a key, 0 at the closing brace, -1 on error.
    int next_key(bool& first) {
        int c = whitespace();
        if (c == '}') return 0;
        if (c == ',' && !first) {
            ++index_;
            c = whitespace();
        } else if (c < 0) {
            peek_error(ErrorCode::eof_while_parsing_object);
            return -1;
        } else if (first) {
            first = false;
        } else {
            peek_error(ErrorCode::expected_object_comma_or_end);
            return -1;
        }
        if (c == '"') return 1;
        if (c == '}')
            peek_error(ErrorCode::trailing_comma);
        else if (c < 0)
            peek_error(ErrorCode::eof_while_parsing_value);
        else
            peek_error(ErrorCode::key_must_be_a_string);
        return -1;
    }

    // Before a list element. Returns 1 for an element, 0 at the closing bracket, -1 on error.
    int next_element(bool& first) {
        int c = whitespace();
        if (c == ']') return 0;
        if (c == ',' && !first) {
            ++index_;
            c = whitespace();
        } else if (c < 0) {
            peek_error(ErrorCode::eof_while_parsing_list);
            return -1;
        } else if (first) {
            first = false;
        } else {
            peek_error(ErrorCode::expected_list_comma_or_end);
            return -1;
        }
        if (c == ']') {
            peek_error(ErrorCode::trailing_comma);
            return -1;
        }
        if (c < 0) {
            peek_error(ErrorCode::eof_while_parsing_value);
            return -1;
        }
        return 1;
    }

    bool colon() {
        const int c = whitespace();
        if (c == ':') {
            ++index_;
            return true;
        }
        if (c < 0) return peek_error(ErrorCode::eof_while_parsing_object);
        return peek_error(ErrorCode::expected_colon);
    }

    // ---- strings ----

    bool hex_escape(std::uint32_t& value) {
        if (size_ - index_ < 4) {
            index_ = size_;
            return error(ErrorCode::eof_while_parsing_string);
        }
        value = 0;
        bool valid = true;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(data_[index_ + i]);
            if (digit < 0) valid = false;
            value = value * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        index_ += 4;
        return valid || error(ErrorCode::invalid_escape);
    }

    bool escape() {
        if (index_ >= size_) return error(ErrorCode::eof_while_parsing_string);
        const unsigned char c = data_[index_++];
        switch (c) {
            case '"': scratch_ += '"'; return true;
            case '\\': scratch_ += '\\'; return true;
            case '/': scratch_ += '/'; return true;
            case 'b': scratch_ += '\b'; return true;
            case 'f': scratch_ += '\f'; return true;
            case 'n': scratch_ += '\n'; return true;
            case 'r': scratch_ += '\r'; return true;
            case 't': scratch_ += '\t'; return true;
            case 'u': break;
            default: return error(ErrorCode::invalid_escape);
        }
        std::uint32_t first = 0;
        if (!hex_escape(first)) return false;
        if (first >= 0xDC00 && first <= 0xDFFF) return error(ErrorCode::lone_leading_surrogate);
        if (first < 0xD800 || first > 0xDBFF) {
            append_code_point(scratch_, first);
            return true;
        }
        // A leading surrogate must be followed at once by the escape of a trailing one.
        if (index_ >= size_) return error(ErrorCode::eof_while_parsing_string);
        if (data_[index_++] != '\\') return error(ErrorCode::unexpected_end_of_hex_escape);
        if (index_ >= size_) return error(ErrorCode::eof_while_parsing_string);
        if (data_[index_++] != 'u') return error(ErrorCode::unexpected_end_of_hex_escape);
        std::uint32_t second = 0;
        if (!hex_escape(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return error(ErrorCode::lone_leading_surrogate);
        append_code_point(scratch_, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        return true;
    }

    // After the opening quote: the decoded text, in place when it holds no escape.
    bool string(std::string_view& out) {
        std::size_t start = index_;
        bool in_scratch = false;
        unsigned char high = 0;
        for (;;) {
            while (index_ < size_) {
                const unsigned char c = data_[index_];
                if (c == '"' || c == '\\' || c < 0x20) break;
                high |= c;
                ++index_;
            }
            if (index_ >= size_) return error(ErrorCode::eof_while_parsing_string);
            const unsigned char c = data_[index_];
            if (c == '"') {
                if (in_scratch) {
                    scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
                    out = scratch_;
                } else {
                    out = std::string_view(reinterpret_cast<const char*>(data_ + start), index_ - start);
                }
                ++index_;
                if (validate_utf8_ && (high & 0x80) != 0 &&
                    !valid_utf8(reinterpret_cast<const unsigned char*>(out.data()), out.size()))
                    return error(ErrorCode::invalid_unicode_code_point);
                return true;
            }
            if (c == '\\') {
                if (!in_scratch) {
                    scratch_.clear();
                    in_scratch = true;
                }
                scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
                ++index_;
                if (!escape()) return false;
                start = index_;
                continue;
            }
            ++index_;
            return error(ErrorCode::control_character_in_string);
        }
    }

    // A skipped string: escapes are checked but not decoded, and no UTF-8 check.
    bool skip_string() {
        for (;;) {
            while (index_ < size_) {
                const unsigned char c = data_[index_];
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++index_;
            }
            if (index_ >= size_) return error(ErrorCode::eof_while_parsing_string);
            const unsigned char c = data_[index_];
            if (c == '"') {
                ++index_;
                return true;
            }
            ++index_;
            if (c != '\\') return error(ErrorCode::control_character_in_string);
            if (index_ >= size_) return error(ErrorCode::eof_while_parsing_string);
            switch (data_[index_++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u': {
                    std::uint32_t ignored = 0;
                    if (!hex_escape(ignored)) return false;
                    break;
                }
                default: return error(ErrorCode::invalid_escape);
            }
        }
    }

    // ---- numbers ----

    // At a '-' or a digit. `skipping` only checks the grammar.
    bool number(Number& out, bool skipping) {
        const std::size_t start = index_;
        bool negative = false;
        if (data_[index_] == '-') {
            negative = true;
            ++index_;
        }
        if (index_ >= size_) return error(ErrorCode::invalid_number);
        const unsigned char lead = data_[index_++];
        std::uint64_t significand = 0;
        bool overflow = false;
        if (lead == '0') {
            if (index_ < size_ && is_digit(data_[index_])) return peek_error(ErrorCode::invalid_number);
        } else if (lead >= '1' && lead <= '9') {
            significand = lead - '0';
            while (index_ < size_ && is_digit(data_[index_])) {
                const unsigned digit = data_[index_] - '0';
                if (!overflow) {
                    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                        overflow = true;
                    else
                        significand = significand * 10 + digit;
                }
                ++index_;
            }
        } else {
            return error(ErrorCode::invalid_number);
        }
        bool fraction_or_exponent = false;
        if (index_ < size_ && data_[index_] == '.') {
            ++index_;
            if (index_ >= size_)
                return peek_error(skipping ? ErrorCode::invalid_number : ErrorCode::eof_while_parsing_value);
            if (!is_digit(data_[index_])) return peek_error(ErrorCode::invalid_number);
            while (index_ < size_ && is_digit(data_[index_])) ++index_;
            fraction_or_exponent = true;
        }
        if (index_ < size_ && (data_[index_] | 0x20) == 'e') {
            ++index_;
            if (index_ < size_ && (data_[index_] == '+' || data_[index_] == '-')) ++index_;
            if (index_ >= size_)
                return error(skipping ? ErrorCode::invalid_number : ErrorCode::eof_while_parsing_value);
            if (!is_digit(data_[index_++])) return error(ErrorCode::invalid_number);
            while (index_ < size_ && is_digit(data_[index_])) ++index_;
            fraction_or_exponent = true;
        }
        if (skipping) return true;
        if (!fraction_or_exponent && !overflow) {
            if (!negative) {
                out.type = Number::Type::u64;
                out.u64 = significand;
                return true;
            }
            if (significand != 0 && significand <= std::uint64_t{1} << 63) {
                out.type = Number::Type::i64;
                out.i64 = static_cast<std::int64_t>(0 - significand);
                return true;
            }
            if (significand == 0) {
                out.type = Number::Type::f64;
                out.f64 = -0.0;
                return true;
            }
        }
        // Fractions, exponents, -0 and integers outside both 64-bit ranges are floating point.
        out.type = Number::Type::f64;
        const char* first = reinterpret_cast<const char*>(data_ + start);
        const char* last = reinterpret_cast<const char*>(data_ + index_);
        const auto result = std::from_chars(first, last, out.f64);
        if (result.ec == std::errc::result_out_of_range) {
            if (overflows(first, last)) return error(ErrorCode::number_out_of_range);
            out.f64 = negative ? -0.0 : 0.0;
        }
        if (std::isinf(out.f64)) return error(ErrorCode::number_out_of_range);
        return true;
    }

    // Whether an out-of-range number is too large (rather than too small) for a double.
    static bool overflows(const char* p, const char* end) {
        if (*p == '-') ++p;
        long long magnitude = 0;  // decimal exponent of the leading digit, roughly
        bool seen_nonzero = false;
        bool after_point = false;
        for (; p < end && (*p | 0x20) != 'e'; ++p) {
            if (*p == '.') {
                after_point = true;
                continue;
            }
            if (*p != '0') seen_nonzero = true;
            if (!after_point && seen_nonzero) ++magnitude;
            if (after_point && !seen_nonzero) --magnitude;
        }
        if (p < end) {
            ++p;
            bool negative_exponent = false;
            if (*p == '+' || *p == '-') negative_exponent = *p++ == '-';
            long long exponent = 0;
            for (; p < end; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000);
            magnitude += negative_exponent ? -exponent : exponent;
        }
        return magnitude > 0;
    }

    // ---- refusing a value of the wrong kind ----

    // Reads the scalar that stands here to describe it; arrays and objects are not entered.
    bool invalid_type_here(std::string_view expected) {
        Found found;
        std::string_view text;
        Number n;
        switch (peek()) {
            case 'n':
                ++index_;
                if (!ident("ull")) return false;
                found.type = Found::Type::null;
                break;
            case 't':
                ++index_;
                if (!ident("rue")) return false;
                found.type = Found::Type::boolean;
                found.boolean = true;
                break;
            case 'f':
                ++index_;
                if (!ident("alse")) return false;
                found.type = Found::Type::boolean;
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!number(n, false)) return false;
                if (n.type == Number::Type::u64) {
                    found.type = Found::Type::u64;
                    found.u64 = n.u64;
                } else if (n.type == Number::Type::i64) {
                    found.type = Found::Type::i64;
                    found.i64 = n.i64;
                } else {
                    found.type = Found::Type::f64;
                    found.f64 = n.f64;
                }
                break;
            case '"':
                ++index_;
                if (!string(text)) return false;
                found.type = Found::Type::string;
                found.text = text;
                break;
            case '[': found.type = Found::Type::sequence; break;
            case '{': found.type = Found::Type::map; break;
            default: return peek_error(ErrorCode::expected_value);
        }
        data_error(ErrorCode::invalid_type, invalid_type_message(found, expected));
        fix_position();
        return false;
    }

    bool eof_value() { return peek_error(ErrorCode::eof_while_parsing_value); }

    // ---- value readers ----

    bool read(const TypeOps& type, void* out) {
        switch (type.kind) {
            case Kind::boolean: return read_bool(*static_cast<bool*>(out));
            case Kind::integer: return read_integer(*static_cast<const IntegerInfo*>(type.info), out);
            case Kind::floating: return read_floating(*static_cast<const FloatInfo*>(type.info), out);
            case Kind::string: return read_string(*static_cast<std::string*>(out));
            case Kind::uuid: return read_uuid(*static_cast<base::Uuid*>(out));
            case Kind::uuid_set: return read_uuid_set(*static_cast<std::set<base::Uuid>*>(out));
            case Kind::optional: return read_optional(*static_cast<const OptionalInfo*>(type.info), out);
            case Kind::list: return read_list(*static_cast<const ListInfo*>(type.info), out);
            case Kind::map: return read_map(*static_cast<const MapInfo*>(type.info), out);
            case Kind::record: return read_record(*static_cast<const RecordInfo*>(type.info), out);
            case Kind::unit_enum: return read_unit_enum(*static_cast<const EnumInfo*>(type.info), out);
            case Kind::tagged: return read_tagged(*static_cast<const VariantInfo*>(type.info), out);
            case Kind::any: return read_generic<TreeBuilder>(*static_cast<nlohmann::json*>(out));
            case Kind::pair: return read_pair(*static_cast<const PairInfo*>(type.info), out);
        }
        return false;
    }

    bool read_bool(bool& out) {
        const int c = whitespace();
        if (c == 't') {
            ++index_;
            if (!ident("rue")) return false;
            out = true;
            return true;
        }
        if (c == 'f') {
            ++index_;
            if (!ident("alse")) return false;
            out = false;
            return true;
        }
        if (c < 0) return eof_value();
        return invalid_type_here("a boolean");
    }

    bool read_integer(const IntegerInfo& info, void* out) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return invalid_type_here(info.name);
        Number n;
        if (!number(n, false)) return false;
        Found found;
        bool fits = false;
        if (n.type == Number::Type::u64) {
            found.type = Found::Type::u64;
            found.u64 = n.u64;
            fits = n.u64 <= info.max;
            if (fits) store_integer(info, out, n.u64);
        } else if (n.type == Number::Type::i64) {
            found.type = Found::Type::i64;
            found.i64 = n.i64;
            fits = info.is_signed && n.i64 >= info.min;
            if (fits) store_integer(info, out, static_cast<std::uint64_t>(n.i64));
        } else {
            found.type = Found::Type::f64;
            found.f64 = n.f64;
            data_error(ErrorCode::invalid_type, invalid_type_message(found, info.name));
            fix_position();
            return false;
        }
        if (fits) return true;
        data_error(ErrorCode::invalid_value, invalid_value_message(found, info.name));
        fix_position();
        return false;
    }

    bool read_floating(const FloatInfo& info, void* out) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return invalid_type_here(info.name);
        Number n;
        if (!number(n, false)) return false;
        if (n.type == Number::Type::u64)
            store_floating(info, out, static_cast<double>(n.u64));
        else if (n.type == Number::Type::i64)
            store_floating(info, out, static_cast<double>(n.i64));
        else
            store_floating(info, out, n.f64);
        return true;
    }

    bool read_string(std::string& out) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '"') return invalid_type_here("a string");
        ++index_;
        std::string_view text;
        if (!string(text)) return false;
        out.assign(text);
        return true;
    }

    bool read_uuid(base::Uuid& out) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '"') return invalid_type_here("a formatted UUID string");
        ++index_;
        std::string_view text;
        if (!string(text)) return false;
        auto parsed = base::parse_uuid(text);
        if (!parsed.uuid) {
            data_error(ErrorCode::uuid_parsing_failed, uuid_failure_message(text));
            fix_position();
            return false;
        }
        out = *parsed.uuid;
        return true;
    }

    bool read_optional(const OptionalInfo& info, void* out) {
        if (whitespace() == 'n') {
            ++index_;
            if (!ident("ull")) return false;
            info.reset(out);
            return true;
        }
        return read(*info.value, info.emplace(out));
    }

    // '[' elements ']' with one budget unit; `element` reads the value at index i.
    template <class Element>
    bool list_form(std::string_view expected, Element&& element) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '[') return invalid_type_here(expected);
        if (!enter()) return false;
        bool ok = true;
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            push_index(i);
            const int step = next_element(first);
            if (step <= 0) {
                ok = step == 0;
                if (ok) pop();
                break;
            }
            if (!element()) {
                ok = false;
                break;
            }
            pop();
        }
        leave();
        if (ok) ok = end_list();
        else close_list_after_failure();
        if (!ok) fix_position();
        return ok;
    }

    bool read_list(const ListInfo& info, void* out) {
        return list_form("a sequence", [&] { return read(*info.element, info.append(out)); });
    }

    // Exactly two elements; a third one is text where the end of the array belongs.
    bool read_pair(const PairInfo& info, void* out) {
        constexpr std::string_view expected = "an array of length 2";
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '[') return invalid_type_here(expected);
        if (!enter()) return false;
        bool ok = pair_elements(info, out, expected);
        leave();
        if (ok) ok = end_list();
        else close_list_after_failure();
        if (!ok) fix_position();
        return ok;
    }

    bool pair_elements(const PairInfo& info, void* out, std::string_view expected) {
        bool first = true;
        for (std::size_t i = 0; i < 2; ++i) {
            push_index(i);
            const int step = next_element(first);
            if (step < 0) return false;
            if (step == 0) return data_error(ErrorCode::invalid_length, invalid_length_message(i, expected));
            const bool read_ok = i == 0 ? read(*info.first, info.first_of(out)) : read(*info.second, info.second_of(out));
            if (!read_ok) return false;
            pop();
        }
        return true;
    }

    bool read_uuid_set(std::set<base::Uuid>& out) {
        return list_form("a sequence", [&] {
            base::Uuid id;
            if (!read_uuid(id)) return false;
            out.insert(id);
            return true;
        });
    }

    // '{' members '}' with one budget unit. `member` gets each decoded key before its colon, so
    // that undeclared and repeated keys are refused before their values; it reads the colon and
    // the value itself and pops the key's path step on success.
    template <class Member>
    bool object_form(Member&& member) {
        if (!enter()) return false;
        bool ok = true;
        bool first = true;
        for (;;) {
            push_unknown();
            const int step = next_key(first);
            if (step <= 0) {
                ok = step == 0;
                if (ok) pop();
                break;
            }
            ++index_;
            std::string_view key;
            if (!string(key)) {
                ok = false;
                break;
            }
            name_top(key);
            if (!member(key)) {
                ok = false;
                break;
            }
        }
        leave();
        if (ok) ok = end_object();
        else close_object_after_failure();
        if (!ok) fix_position();
        return ok;
    }

    bool read_map(const MapInfo& info, void* out) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '{') return invalid_type_here("a map");
        return object_form([&](std::string_view key) {
            void* slot = nullptr;
            if (info.slot_for_text != nullptr) {
                slot = info.slot_for_text(out, std::string(key));
            } else if (info.slot_for_uuid != nullptr) {
                auto parsed = base::parse_uuid(key);
                if (!parsed.uuid) return data_error(ErrorCode::uuid_parsing_failed, uuid_failure_message(key));
                slot = info.slot_for_uuid(out, *parsed.uuid);
            } else {
                const auto& words = *static_cast<const EnumInfo*>(info.key->info);
                const std::size_t variant = find_word(words.words, words.count, key);
                if (variant == words.count)
                    return data_error(ErrorCode::unknown_variant, unknown_variant_message(key, words.words, words.count));
                slot = info.slot_for_index(out, variant);
            }
            if (!colon() || !read(*info.value, slot)) return false;
            pop();
            return true;
        });
    }

    // ---- records ----

    bool read_record(const RecordInfo& record, void* out) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c == '{') {
            SeenFields seen(record.count);
            std::size_t hint = 0;
            const bool ok = object_form([&](std::string_view key) {
                const std::size_t i = find_field(record, key, hint);
                if (i == record.count) {
                    if (!record.lenient) return data_error(ErrorCode::unknown_field, unknown_field_message(key, record));
                    if (!colon() || !skip_value()) return false;
                    pop();
                    return true;
                }
                if (seen.test(i)) {
                    pop();
                    return data_error(ErrorCode::duplicate_field, duplicate_field_message(record.fields[i].key));
                }
                const FieldInfo& f = record.fields[i];
                if (!colon() || !read(*f.type, f.member(out))) return false;
                seen.set(i);
                hint = i + 1;
                pop();
                return true;
            });
            if (!ok) return false;
            if (finish_record(record, seen, out)) return true;
            fix_position();
            return false;
        }
        if (c == '[') {
            if (!enter()) return false;
            bool ok = record_elements(record, out);
            leave();
            if (ok) ok = end_list();
            else close_list_after_failure();
            if (!ok) fix_position();
            return ok;
        }
        return invalid_type_here(record_expectation(record));
    }

    // The fields not given: defaults, none, or the first required one missing.
    bool finish_record(const RecordInfo& record, const SeenFields& seen, void* out) {
        for (std::size_t i = 0; i < record.count; ++i) {
            if (seen.test(i)) continue;
            const FieldInfo& f = record.fields[i];
            if (f.has_default)
                f.set_default(out);
            else if (f.type->kind == Kind::optional)
                static_cast<const OptionalInfo*>(f.type->info)->reset(f.member(out));
            else
                return data_error(ErrorCode::missing_field, missing_field_message(f.key));
        }
        return true;
    }

    bool record_elements(const RecordInfo& record, void* out) {
        bool first = true;
        bool ended = false;
        for (std::size_t i = 0; i < record.count; ++i) {
            const FieldInfo& f = record.fields[i];
            if (!ended) {
                push_index(i);
                const int step = next_element(first);
                if (step < 0) return false;
                pop();
                ended = step == 0;
            }
            if (!ended) {
                push_index(i);
                if (!read(*f.type, f.member(out))) return false;
                pop();
                continue;
            }
            // Only a declared default lets an element be left off the end.
            if (!f.has_default)
                return data_error(ErrorCode::invalid_length,
                                  invalid_length_message(i, record_length_expectation(record)));
            f.set_default(out);
        }
        return true;
    }

    // ---- unit enums ----

    bool match_word(const EnumInfo& info, std::size_t& variant) {
        std::string_view word;
        if (!string(word)) return false;
        variant = find_word(info.words, info.count, word);
        if (variant != info.count) return true;
        data_error(ErrorCode::unknown_variant, unknown_variant_message(word, info.words, info.count));
        fix_position();
        return false;
    }

    bool read_unit_enum(const EnumInfo& info, void* out) {
        const int c = whitespace();
        std::size_t variant = 0;
        if (c == '"') {
            ++index_;
            if (!match_word(info, variant)) return false;
            info.store(out, variant);
            return true;
        }
        if (c < 0) return eof_value();
        if (c != '{') return peek_error(ErrorCode::expected_value);
        // The object form: the word as the only key, null as its value.
        if (!enter()) return false;
        const bool ok = unit_enum_object(info, variant);
        leave();
        if (!ok) return false;
        info.store(out, variant);
        return true;
    }

    bool unit_enum_object(const EnumInfo& info, std::size_t& variant) {
        int c = whitespace();
        if (c < 0) return peek_error(ErrorCode::eof_while_parsing_object);
        if (c == '}') return peek_error(ErrorCode::expected_value);
        if (c != '"') return peek_error(ErrorCode::key_must_be_a_string);
        ++index_;
        if (!match_word(info, variant) || !colon()) return false;
        push_variant(info.words[variant]);
        c = whitespace();
        if (c < 0) return eof_value();
        if (c == 'n') {
            ++index_;
            if (!ident("ull")) return false;
        } else if (!invalid_type_here("unit")) {
            return false;
        }
        pop();
        c = whitespace();
        if (c == '}') {
            ++index_;
            return true;
        }
        if (c < 0) return error(ErrorCode::eof_while_parsing_object);
        return peek_error(ErrorCode::expected_value);
    }

    // ---- internally tagged enums ----

    bool tag_value(const VariantInfo& info, std::size_t& variant) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        if (c != '"') return invalid_type_here("variant identifier");
        ++index_;
        std::string_view word;
        if (!string(word)) return false;
        for (variant = 0; variant < info.count; ++variant)
            if (info.alternatives[variant].word == word) return true;
        data_error(ErrorCode::unknown_variant, unknown_tag_message(word, info));
        fix_position();
        return false;
    }

    bool read_tagged(const VariantInfo& info, void* out) {
        const int c = whitespace();
        if (c < 0) return eof_value();
        std::size_t variant = 0;
        Buffered rest;
        if (c == '{') {
            bool have_tag = false;
            rest.type = Buffered::Type::object;
            const bool ok = object_form([&](std::string_view key) {
                if (key == info.tag) {
                    if (have_tag) {
                        pop();
                        return data_error(ErrorCode::duplicate_field, duplicate_field_message(info.tag));
                    }
                    if (!colon() || !tag_value(info, variant)) return false;
                    have_tag = true;
                    pop();
                    return true;
                }
                auto& member = rest.members.emplace_back();
                member.key.assign(key);
                if (!colon() || !read_generic<BufferedBuilder>(member.value)) return false;
                pop();
                return true;
            });
            if (!ok) return false;
            if (!have_tag) {
                data_error(ErrorCode::missing_field, missing_field_message(info.tag));
                fix_position();
                return false;
            }
        } else if (c == '[') {
            if (!enter()) return false;
            rest.type = Buffered::Type::array;
            bool ok = tagged_elements(info, variant, rest);
            leave();
            if (ok) ok = end_list();
            else close_list_after_failure();
            if (!ok) {
                fix_position();
                return false;
            }
        } else {
            return invalid_type_here(tagged_expectation(info));
        }
        // The chosen variant's fields come from the buffered rest; its errors have no position of
        // their own and take the one the enclosing reader reaches.
        const AlternativeInfo& alternative = info.alternatives[variant];
        Buffered body = std::move(rest);
        const TypeOps body_type{Kind::record, alternative.record};
        ReadError body_error;
        if (read_buffered(body_type, body, alternative.emplace(out), false, body_error))
            return true;
        return data_error(body_error.code, std::move(body_error.message));
    }

    bool tagged_elements(const VariantInfo& info, std::size_t& variant, Buffered& rest) {
        push_index(0);
        const int c = whitespace();
        if (c == ']') {
            pop();
            return data_error(ErrorCode::missing_field, missing_field_message(info.tag));
        }
        if (c < 0) return peek_error(ErrorCode::eof_while_parsing_list);
        if (!tag_value(info, variant)) return false;
        pop();
        bool first = false;
        for (std::size_t i = 1;; ++i) {
            push_index(i);
            const int step = next_element(first);
            if (step < 0) return false;
            if (step == 0) {
                pop();
                return true;
            }
            if (!read_generic<BufferedBuilder>(rest.items.emplace_back())) return false;
            pop();
        }
    }

    // ---- any value, built into a buffered value or a value tree ----

    template <class Builder>
    bool read_generic(typename Builder::Node& out) {
        const int c = whitespace();
        Number n;
        std::string_view text;
        switch (c) {
            case -1: return eof_value();
            case 'n':
                ++index_;
                if (!ident("ull")) return false;
                Builder::set_null(out);
                return true;
            case 't':
                ++index_;
                if (!ident("rue")) return false;
                Builder::set_bool(out, true);
                return true;
            case 'f':
                ++index_;
                if (!ident("alse")) return false;
                Builder::set_bool(out, false);
                return true;
            case '"':
                ++index_;
                if (!string(text)) return false;
                Builder::set_string(out, text);
                return true;
            case '[': {
                Builder::set_array(out);
                if (!enter()) return false;
                bool ok = true;
                bool first = true;
                for (std::size_t i = 0;; ++i) {
                    push_index(i);
                    const int step = next_element(first);
                    if (step <= 0) {
                        ok = step == 0;
                        if (ok) pop();
                        break;
                    }
                    if (!read_generic<Builder>(Builder::push(out))) {
                        ok = false;
                        break;
                    }
                    pop();
                }
                leave();
                if (ok) ok = end_list();
                else close_list_after_failure();
                return ok;
            }
            case '{':
                Builder::set_object(out);
                return object_form([&](std::string_view key) {
                    if constexpr (std::is_same_v<Builder, TreeBuilder>) {
                        if (unique_names_ && Builder::holds(out, key)) {
                            pop();
                            return data_error(ErrorCode::duplicate_field, duplicate_field_message(key));
                        }
                    }
                    auto& slot = Builder::insert(out, key);
                    if (!colon() || !read_generic<Builder>(slot)) return false;
                    pop();
                    return true;
                });
            default:
                if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
                    if (!number(n, false)) return false;
                    Builder::set_number(out, n);
                    return true;
                }
                return peek_error(ErrorCode::expected_value);
        }
    }

    // ---- skipping the value of an undeclared key ----

    // Checks one well-formed value and drops it: no decoding, no UTF-8 check, no budget, no recursion.
    bool skip_value() {
        frames_.clear();
        char enclosing = 0;
        Number ignored;
        for (;;) {
            const int c = whitespace();
            if (c < 0) return eof_value();
            char frame = 0;
            switch (c) {
                case 'n':
                    ++index_;
                    if (!ident("ull")) return false;
                    break;
                case 't':
                    ++index_;
                    if (!ident("rue")) return false;
                    break;
                case 'f':
                    ++index_;
                    if (!ident("alse")) return false;
                    break;
                case '"':
                    ++index_;
                    if (!skip_string()) return false;
                    break;
                case '[':
                case '{':
                    if (enclosing != 0) frames_.push_back(enclosing);
                    enclosing = 0;
                    ++index_;
                    frame = static_cast<char>(c);
                    break;
                default:
                    if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
                        if (!number(ignored, true)) return false;
                        break;
                    }
                    return peek_error(ErrorCode::expected_value);
            }
            bool accept_comma = false;
            if (frame == 0) {
                if (enclosing != 0) {
                    frame = enclosing;
                    enclosing = 0;
                    accept_comma = true;
                } else if (!frames_.empty()) {
                    frame = frames_.back();
                    frames_.pop_back();
                    accept_comma = true;
                } else {
                    return true;
                }
            }
            for (;;) {
                const int next = whitespace();
                if (next == ',' && accept_comma) {
                    ++index_;
                    break;
                }
                if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
                    ++index_;
                    if (frames_.empty()) return true;
                    frame = frames_.back();
                    frames_.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (next < 0)
                    return peek_error(frame == '[' ? ErrorCode::eof_while_parsing_list
                                                   : ErrorCode::eof_while_parsing_object);
                if (accept_comma)
                    return peek_error(frame == '[' ? ErrorCode::expected_list_comma_or_end
                                                   : ErrorCode::expected_object_comma_or_end);
                break;
            }
            if (frame == '{') {
                const int quote = whitespace();
                if (quote < 0) return peek_error(ErrorCode::eof_while_parsing_object);
                if (quote != '"') return peek_error(ErrorCode::key_must_be_a_string);
                ++index_;
                if (!skip_string()) return false;
                const int separator = whitespace();
                if (separator < 0) return peek_error(ErrorCode::eof_while_parsing_object);
                if (separator != ':') return peek_error(ErrorCode::expected_colon);
                ++index_;
            }
            enclosing = frame;
        }
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t index_ = 0;
    bool validate_utf8_;
    bool record_path_;
    bool unique_names_;  // value trees: a repeated member name fails instead of replacing
    std::uint8_t depth_ = 128;
    bool positioned_ = false;
    std::string scratch_;
    std::vector<Segment> path_;
    std::vector<char> frames_;
    ReadError error_;
};

}  // namespace

bool read_tree_unique_names(std::string_view bytes, nlohmann::json& out, ReadError& error) {
    TextReader reader(bytes, true, false, true);
    if (reader.read_document(type_ops<nlohmann::json>, &out)) return true;
    error = reader.take_error();
    return false;
}

bool read_document(std::string_view input, Input kind, bool record_path, const TypeOps& type, void* out,
                   ReadError& error) {
    TextReader reader(input, kind == Input::bytes, record_path);
    if (reader.read_document(type, out)) return true;
    error = reader.take_error();
    return false;
}

}  // namespace json_records::detail
