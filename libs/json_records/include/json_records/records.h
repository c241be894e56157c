#pragma once
// Reading records from JSON text and writing their compact text, through their descriptors.
//
//   auto entry = json_records::read_bytes<HintEntry>(file_bytes);        // stored files
//   auto body = json_records::read_request_body<Envelope<Start>>(body);  // errors carry a key path
//   std::string text = json_records::to_compact(entry.value());
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "json_records/descriptor.h"
#include "json_records/error.h"

namespace json_records {

template <class T>
using ReadResult = base::Expected<T, ReadError>;

enum class Input : std::uint8_t {
    bytes,  // not yet known to be text: every decoded string is checked for UTF-8
    text,   // already valid UTF-8 (built-in documents, database columns, model replies)
};

namespace detail {
// One whole document: white space, one value of `type`, white space, end of input.
bool read_document(std::string_view input, Input kind, bool record_path, const TypeOps& type, void* out,
                   ReadError& error);
void write_compact(std::string& out, const TypeOps& type, const void* value);
}  // namespace detail

template <class T>
ReadResult<T> read_document(std::string_view input, Input kind, bool record_path) {
    T value{};
    ReadError error;
    if (!detail::read_document(input, kind, record_path, type_ops<T>, &value, error))
        return base::fail(std::move(error));
    return value;
}

// Stored files, upload metadata, worker and provider answers.
template <class T>
ReadResult<T> read_bytes(std::string_view bytes) {
    return read_document<T>(bytes, Input::bytes, false);
}

// Built-in documents and other text already known to be UTF-8.
template <class T>
ReadResult<T> read_text(std::string_view text) {
    return read_document<T>(text, Input::text, false);
}

// Request bodies of the local API: as read_bytes, and a failure also names its key path.
template <class T>
ReadResult<T> read_request_body(std::string_view bytes) {
    return read_document<T>(bytes, Input::bytes, true);
}

// Appends the compact text: declared key order, no white space.
template <class T>
void write_compact(const T& value, std::string& out) {
    detail::write_compact(out, type_ops<T>, &value);
}

template <class T>
std::string to_compact(const T& value) {
    std::string out;
    out.reserve(128);
    detail::write_compact(out, type_ops<T>, &value);
    return out;
}

}  // namespace json_records
