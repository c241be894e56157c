// The wording of reading errors: every message is composed here, so the readers share one text.
#include <charconv>
#include <cstdio>

#include "internal.h"

namespace json_records {

ErrorKind kind_of(ErrorCode code) {
    switch (code) {
        case ErrorCode::eof_while_parsing_list:
        case ErrorCode::eof_while_parsing_object:
        case ErrorCode::eof_while_parsing_string:
        case ErrorCode::eof_while_parsing_value:
            return ErrorKind::end_of_input;
        case ErrorCode::invalid_type:
        case ErrorCode::invalid_value:
        case ErrorCode::invalid_length:
        case ErrorCode::unknown_variant:
        case ErrorCode::unknown_field:
        case ErrorCode::missing_field:
        case ErrorCode::duplicate_field:
        case ErrorCode::uuid_parsing_failed:
            return ErrorKind::data;
        default:
            return ErrorKind::syntax;
    }
}

std::string full_message(const ReadError& error) {
    std::string out;
    if (!error.path.empty()) {
        out += error.path;
        out += ": ";
    }
    out += error.message;
    if (error.has_position()) {
        out += " at line ";
        out += std::to_string(error.line);
        out += " column ";
        out += std::to_string(error.column);
    }
    return out;
}

namespace detail {

const char* syntax_message(ErrorCode code) {
    switch (code) {
        case ErrorCode::eof_while_parsing_list: return "EOF while parsing a list";
        case ErrorCode::eof_while_parsing_object: return "EOF while parsing an object";
        case ErrorCode::eof_while_parsing_string: return "EOF while parsing a string";
        case ErrorCode::eof_while_parsing_value: return "EOF while parsing a value";
        case ErrorCode::expected_colon: return "expected `:`";
        case ErrorCode::expected_list_comma_or_end: return "expected `,` or `]`";
        case ErrorCode::expected_object_comma_or_end: return "expected `,` or `}`";
        case ErrorCode::expected_ident: return "expected ident";
        case ErrorCode::expected_value: return "expected value";
        case ErrorCode::invalid_escape: return "invalid escape";
        case ErrorCode::invalid_number: return "invalid number";
        case ErrorCode::number_out_of_range: return "number out of range";
        case ErrorCode::invalid_unicode_code_point: return "invalid unicode code point";
        case ErrorCode::control_character_in_string:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case ErrorCode::key_must_be_a_string: return "key must be a string";
        case ErrorCode::lone_leading_surrogate: return "lone leading surrogate in hex escape";
        case ErrorCode::trailing_comma: return "trailing comma";
        case ErrorCode::trailing_characters: return "trailing characters";
        case ErrorCode::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
        case ErrorCode::recursion_limit_exceeded: return "recursion limit exceeded";
        default: return "";
    }
}

namespace {

void append_number(std::string& out, std::uint64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void append_number(std::string& out, std::int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// A text as a debug listing shows it: quotes, backslashes and control characters escaped.
void append_debug_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
            out += buffer;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters are escaped too.
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
            out += buffer;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The first fault of a text that is no UUID, in the words of the UUID facility.
std::string uuid_failure_reason(std::string_view input) {
    std::string_view text = input;
    std::size_t offset = 0;
    bool simple = true;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
        offset = 1;
        simple = false;
    } else if (text.substr(0, 9) == "urn:uuid:") {
        text = text.substr(9);
        offset = 9;
        simple = false;
    }
    std::size_t hyphens = 0;
    std::size_t bounds[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '-') {
            if (hyphens < 4) bounds[hyphens] = i;
            ++hyphens;
        } else if (!is_hex(c)) {
            // Name the whole character when it is a multi-byte one.
            std::size_t length = 1;
            if (c >= 0xF0)
                length = 4;
            else if (c >= 0xE0)
                length = 3;
            else if (c >= 0xC0)
                length = 2;
            std::string out = "invalid character: found `";
            out.append(text.substr(i, length));
            out += "` at ";
            append_number(out, std::uint64_t{i + offset + 1});
            return out;
        }
    }
    if (hyphens == 0 && simple) {
        std::string out = "invalid length: found ";
        append_number(out, std::uint64_t{input.size()});
        return out;
    }
    if (hyphens != 4) {
        std::string out = "invalid group count: expected 5, found ";
        append_number(out, std::uint64_t{hyphens + 1});
        return out;
    }
    static constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
    static constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
    std::size_t group = 4;
    std::size_t found = text.size() >= starts[4] ? text.size() - starts[4] : 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (bounds[i] != starts[i + 1] - 1) {
            group = i;
            const std::size_t begin = i == 0 ? 0 : bounds[i - 1] + 1;
            found = bounds[i] - begin;
            break;
        }
    }
    if (group == 4 && found == lengths[4]) {
        // Every group has its length: whatever is wrong lies around them.
        std::string out = "invalid length: found ";
        append_number(out, std::uint64_t{input.size()});
        return out;
    }
    std::string out = "invalid group length in group ";
    append_number(out, std::uint64_t{group});
    out += ": expected ";
    append_number(out, std::uint64_t{lengths[group]});
    out += ", found ";
    append_number(out, std::uint64_t{found});
    return out;
}

}  // namespace

Found found_of(const Buffered& value) {
    Found found;
    switch (value.type) {
        case Buffered::Type::null: found.type = Found::Type::null; break;
        case Buffered::Type::boolean:
            found.type = Found::Type::boolean;
            found.boolean = value.boolean;
            break;
        case Buffered::Type::u64:
            found.type = Found::Type::u64;
            found.u64 = value.u64;
            break;
        case Buffered::Type::i64:
            found.type = Found::Type::i64;
            found.i64 = value.i64;
            break;
        case Buffered::Type::f64:
            found.type = Found::Type::f64;
            found.f64 = value.f64;
            break;
        case Buffered::Type::string:
            found.type = Found::Type::string;
            found.text = value.text;
            break;
        case Buffered::Type::array: found.type = Found::Type::sequence; break;
        case Buffered::Type::object: found.type = Found::Type::map; break;
    }
    return found;
}

std::string describe(const Found& found) {
    std::string out;
    switch (found.type) {
        case Found::Type::null: out = "null"; break;
        case Found::Type::boolean: out = found.boolean ? "boolean `true`" : "boolean `false`"; break;
        case Found::Type::u64:
            out = "integer `";
            append_number(out, found.u64);
            out += '`';
            break;
        case Found::Type::i64:
            out = "integer `";
            append_number(out, found.i64);
            out += '`';
            break;
        case Found::Type::f64:
            out = "floating point `";
            append_double(out, found.f64);
            out += '`';
            break;
        case Found::Type::string:
            out = "string ";
            append_debug_string(out, found.text);
            break;
        case Found::Type::sequence: out = "sequence"; break;
        case Found::Type::map: out = "map"; break;
    }
    return out;
}

void append_name_list(std::string& out, const std::string_view* names, std::size_t count) {
    if (count == 1) {
        out += '`';
        out += names[0];
        out += '`';
        return;
    }
    if (count == 2) {
        out += '`';
        out += names[0];
        out += "` or `";
        out += names[1];
        out += '`';
        return;
    }
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
}

std::string invalid_type_message(const Found& found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += describe(found);
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value_message(const Found& found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += describe(found);
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
    std::string out = "invalid length ";
    append_number(out, std::uint64_t{length});
    out += ", expected ";
    out += expected;
    return out;
}

std::string missing_field_message(std::string_view key) {
    std::string out = "missing field `";
    out += key;
    out += '`';
    return out;
}

std::string duplicate_field_message(std::string_view key) {
    std::string out = "duplicate field `";
    out += key;
    out += '`';
    return out;
}

std::string unknown_field_message(std::string_view key, const RecordInfo& record) {
    std::string out = "unknown field `";
    out += key;
    if (record.count == 0) {
        out += "`, there are no fields";
        return out;
    }
    out += "`, expected ";
    std::vector<std::string_view> keys;
    keys.reserve(record.count);
    for (std::size_t i = 0; i < record.count; ++i) keys.push_back(record.fields[i].key);
    append_name_list(out, keys.data(), keys.size());
    return out;
}

std::string unknown_variant_message(std::string_view word, const std::string_view* words, std::size_t count) {
    std::string out = "unknown variant `";
    out += word;
    if (count == 0) {
        out += "`, there are no variants";
        return out;
    }
    out += "`, expected ";
    append_name_list(out, words, count);
    return out;
}

std::string unknown_tag_message(std::string_view word, const VariantInfo& info) {
    std::vector<std::string_view> words;
    words.reserve(info.count);
    for (std::size_t i = 0; i < info.count; ++i) words.push_back(info.alternatives[i].word);
    return unknown_variant_message(word, words.data(), words.size());
}

std::string uuid_failure_message(std::string_view text) { return "UUID parsing failed: " + uuid_failure_reason(text); }

std::string record_expectation(const RecordInfo& record) {
    std::string out = "struct ";
    out += record.name;
    return out;
}

std::string record_length_expectation(const RecordInfo& record) {
    std::string out = "struct ";
    out += record.name;
    out += " with ";
    append_number(out, std::uint64_t{record.count});
    out += record.count == 1 ? " element" : " elements";
    return out;
}

std::string in_sequence_expectation(std::size_t count) {
    std::string out;
    append_number(out, std::uint64_t{count});
    out += count == 1 ? " element in sequence" : " elements in sequence";
    return out;
}

std::string tagged_expectation(const VariantInfo& info) {
    std::string out = "internally tagged enum ";
    out += info.name;
    return out;
}

}  // namespace detail
}  // namespace json_records
