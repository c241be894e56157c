#pragma once
// The one error a failed read returns: what went wrong, where, and (for request bodies) the key path.
#include <cstddef>
#include <cstdint>
#include <string>

namespace json_records {

enum class ErrorKind : std::uint8_t {
    syntax,        // malformed text, nesting too deep, text after the value
    end_of_input,  // the text ended inside a value
    data,          // well-formed JSON that the record refuses
};

enum class ErrorCode : std::uint8_t {
    // end of input
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    // syntax
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character_in_string,
    key_must_be_a_string,
    lone_leading_surrogate,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
    // data
    invalid_type,
    invalid_value,
    invalid_length,
    unknown_variant,
    unknown_field,
    missing_field,
    duplicate_field,
    uuid_parsing_failed,
};

ErrorKind kind_of(ErrorCode code);

struct ReadError {
    ErrorKind kind = ErrorKind::syntax;
    ErrorCode code = ErrorCode::expected_value;
    std::string message;      // the error's own text, without path or position
    std::size_t line = 0;     // from 1; 0 when the error has no position (value-tree reads)
    std::size_t column = 0;   // bytes of that line up to and including the point of failure
    std::string path;         // request bodies only: "data.hints[0]"; empty at the root

    bool has_position() const { return line != 0; }
};

// "<path>: <message> at line L column C", leaving out the parts the error does not have.
std::string full_message(const ReadError& error);

}  // namespace json_records
